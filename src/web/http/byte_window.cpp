#include "web/http/byte_window.hpp"

#include <cstring>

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

} // namespace web::http
