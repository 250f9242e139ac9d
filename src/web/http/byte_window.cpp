#include "web/http/byte_window.hpp"

#include <cstring>
#include <utility>

namespace web::http {

void byte_window::compact() noexcept
{
    if (begin_ == 0) {
        return;
    }
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

void byte_window::resize(std::size_t capacity)
{
    const std::size_t unread = end_ - begin_;
    if (capacity == 0) {
        buffer_.reset();
    } else {
        // NOLINTNEXTLINE(modernize-avoid-c-arrays): left uninitialised; a vector would zero it
        auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
        if (unread > 0) {
            std::memcpy(bigger.get(), buffer_.get() + begin_, unread);
        }
        buffer_ = std::move(bigger);
    }
    capacity_ = static_cast<std::uint32_t>(capacity);
    begin_ = 0;
    end_ = static_cast<std::uint32_t>(unread);
}

// NOLINTNEXTLINE(modernize-avoid-c-arrays): the window's own buffer type
std::unique_ptr<char[]> byte_window::take_buffer() noexcept
{
    capacity_ = begin_ = end_ = 0;
    return std::move(buffer_);
}

// NOLINTNEXTLINE(modernize-avoid-c-arrays): the window's own buffer type
void byte_window::adopt(std::unique_ptr<char[]> buffer, std::size_t capacity) noexcept
{
    buffer_ = std::move(buffer);
    capacity_ = static_cast<std::uint32_t>(capacity);
    begin_ = end_ = 0;
}

} // namespace web::http
