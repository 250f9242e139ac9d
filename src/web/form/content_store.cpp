#include "web/form/content_store.hpp"

#include "web/os/descriptor_io.hpp"

#include <algorithm>
#include <cstring>

namespace web::form {

namespace {

// File contents up to this size are kept in ordinary heap memory; larger ones move to the arena.
constexpr std::size_t small_content = std::size_t{64} * 1024;

// The heap memory a string holds: none while its text fits inside the string itself.
std::int64_t heap_bytes(const std::string& s) noexcept
{
    static const std::size_t inline_capacity = std::string().capacity();
    return s.capacity() > inline_capacity ? static_cast<std::int64_t>(s.capacity()) : 0;
}

} // namespace

std::string_view file_part::memory() const noexcept
{
    if (const auto* in_arena = std::get_if<content_in_arena>(&place)) {
        return {in_arena->arena->data() + in_arena->offset, static_cast<std::size_t>(size)};
    }
    if (const auto* in_string = std::get_if<content_in_string>(&place)) {
        return in_string->bytes;
    }
    return {};
}

std::error_code file_part::copy_to(int out_fd) const
{
    const content_in_spill_file* spilled = in_spill_file();
    if (spilled == nullptr) {
        return os::write_all(out_fd, memory());
    }
    if (spilled->file->fd() < 0) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    return os::copy_range(spilled->file->fd(), spilled->offset, size, out_fd);
}

std::string file_part::read_all() const
{
    const content_in_spill_file* spilled = in_spill_file();
    if (spilled == nullptr) {
        return std::string(memory());
    }
    std::string out;
    os::read_at(spilled->file->fd(), spilled->offset, size, out);
    return out;
}

content_store::content_store(std::int64_t file_memory, std::string temp_dir, memory_pool& pool,
                             bool large_body)
    : file_memory_(std::max<std::int64_t>(file_memory, 0)), file_memory_left_(file_memory_),
      memory_cap_(large_body ? small_content : static_cast<std::uint64_t>(file_memory_)),
      temp_dir_(std::move(temp_dir)), share_(std::make_shared<memory_share>(pool))
{
}

content_store::~content_store() = default;

void content_store::begin() noexcept
{
    size_ = 0;
    small_.clear();
    in_arena_ = false;
    spilling_ = false;
    charged_ = false;
}

// What the finished contents and `current` bytes of the current content keep in memory: small
// contents by their capacity, the arena by the pages its used part may have touched.
std::int64_t content_store::memory_held(std::uint64_t current) const noexcept
{
    std::int64_t held = small_held_;
    if (in_arena_) {
        held += static_cast<std::int64_t>(arena_->resident_bound(arena_used_ + current));
    } else {
        held += heap_bytes(small_);
        if (arena_) {
            held += static_cast<std::int64_t>(arena_->resident_bound(arena_used_));
        }
    }
    return held;
}

// Where `more` bytes of the current content go: what the budget has left may stay in memory;
// one byte more, and the whole content goes to the spill file. So does a content that the
// process-wide ceiling has no room for. Room in memory is made when they stay there.
content_store::place content_store::place_for(std::size_t more)
{
    std::uint64_t room = static_cast<std::uint64_t>(file_memory_left_) - size_;
    if (more > room) {
        return place::spill_file;
    }
    if (size_ + more > memory_cap_) {
        return place::spill_file_early;
    }
    if (!fits_in_memory(size_ + more)) {
        return place::spill_file;
    }
    return place::memory;
}

void content_store::copy_in(std::string_view bytes) noexcept
{
    if (in_arena_) {
        std::memcpy(arena_->data() + arena_used_ + size_, bytes.data(), bytes.size());
    } else {
        small_.append(bytes);
    }
    size_ += bytes.size();
}

bool content_store::append(std::string_view bytes)
{
    if (bytes.empty()) {
        return true;
    }
    if (spilling_) {
        return !spill_->append(bytes);
    }
    const place where = place_for(bytes.size());
    if (where == place::memory) {
        copy_in(bytes);
        return true;
    }
    return start_spilling(bytes, where == place::spill_file_early);
}

bool content_store::append_in_memory(std::string_view bytes)
{
    if (bytes.empty()) {
        return true;
    }
    if (spilling_ || place_for(bytes.size()) != place::memory) {
        return false;
    }
    copy_in(bytes);
    return true;
}

bool content_store::append_to_spill_file(std::string_view bytes)
{
    if (spilling_) {
        return bytes.empty() || !spill_->append(bytes);
    }
    return start_spilling(bytes, false);
}

// Makes room for the current content at `size` bytes, in a string or in the arena, with the
// share of the ceiling that it needs. False when the ceiling has no room.
bool content_store::fits_in_memory(std::uint64_t size)
{
    if (!in_arena_ && size <= small_content) {
        if (size > small_.capacity()) {
            std::size_t capacity =
                std::min(std::max<std::size_t>(2 * small_.capacity(), size), small_content);
            std::int64_t need =
                memory_held(0) - heap_bytes(small_) + static_cast<std::int64_t>(capacity);
            if (!share_->resize(std::max(need, share_->size()))) {
                return false;
            }
            small_.reserve(capacity);
        }
        return true;
    }
    if (!arena_) {
        arena_ = std::make_shared<memory_arena>(static_cast<std::size_t>(file_memory_));
    }
    std::int64_t need =
        small_held_ + static_cast<std::int64_t>(arena_->resident_bound(arena_used_ + size));
    if (!share_->resize(std::max(need, share_->size()))) {
        return false;
    }
    if (!in_arena_) {
        std::memcpy(arena_->data() + arena_used_, small_.data(), small_.size());
        std::string().swap(small_);
        in_arena_ = true;
    }
    return true;
}

bool content_store::start_spilling(std::string_view rest, bool early)
{
    if (!spill_) {
        std::error_code ec;
        spill_ = spill_file::create(temp_dir_, ec);
        if (!spill_) {
            return false;
        }
    }
    spilling_ = true;
    charged_ = early;
    spill_offset_ = spill_->size();
    std::string_view held = in_arena_ ? std::string_view(arena_->data() + arena_used_, size_)
                                      : std::string_view(small_);
    if (spill_->append(held) || spill_->append(rest)) {
        return false;
    }
    // The memory goes back at once, to the system and to the ceiling; the arena space is reused
    // by the next content that stays in memory.
    if (in_arena_) {
        arena_->release(arena_used_, arena_used_ + size_);
    }
    std::string().swap(small_);
    in_arena_ = false;
    size_ = 0;
    (void)share_->resize(memory_held(0));
    return true;
}

std::int64_t content_store::end(file_part& part)
{
    if (spilling_) {
        if (spill_->write_buffered()) {
            return -1;
        }
        part.size = spill_->size() - spill_offset_;
        part.place = content_in_spill_file{spill_, spill_offset_};
        std::int64_t charged = 0;
        if (charged_ && part.size <= static_cast<std::uint64_t>(file_memory_left_)) {
            charged = static_cast<std::int64_t>(part.size);
            file_memory_left_ -= charged;
        }
        begin();
        return charged;
    }
    part.size = size_;
    if (in_arena_) {
        part.place = content_in_arena{arena_, arena_used_, share_};
        arena_used_ += size_;
    } else {
        small_held_ += heap_bytes(small_);
        part.place = content_in_string{std::move(small_), share_};
        small_ = std::string();
    }
    const auto charged = static_cast<std::int64_t>(size_);
    file_memory_left_ -= charged;
    begin();
    return charged;
}

std::shared_ptr<spill_file> content_store::take_spill_file() noexcept
{
    return std::move(spill_);
}

void content_store::discard() noexcept
{
    if (spill_) {
        spill_->remove();
        spill_.reset();
    }
    std::string().swap(small_); // gives its memory back, where begin() keeps it
    begin();
}

} // namespace web::form
