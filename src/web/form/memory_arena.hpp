#pragma once

// The memory that holds the file contents of one form: a single reservation of the form's
// file-memory budget that is backed by pages only as it fills. Contents never move, so parts
// refer to it by views; beyond its first 2 MiB it asks for huge pages, which makes filling tens
// of mebibytes far cheaper than page-sized faults.

#include <cstddef>

namespace web::form {

class memory_arena {
public:
    /// Reserves `capacity` bytes (at least one). Throws std::bad_alloc when it cannot.
    explicit memory_arena(std::size_t capacity);
    ~memory_arena();
    memory_arena(const memory_arena&) = delete;
    memory_arena& operator=(const memory_arena&) = delete;

    [[nodiscard]] char* data() noexcept { return data_; }

    [[nodiscard]] const char* data() const noexcept { return data_; }

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    /// The most memory that bytes [0, `extent`) can keep resident: whole pages, and whole huge
    /// pages where the arena asks for them.
    [[nodiscard]] std::size_t resident_bound(std::size_t extent) const noexcept;

    /// Gives the pages of bytes [`from`, `to`) back to the system (a page that `from` shares with
    /// earlier bytes stays); they read as zeros afterwards.
    void release(std::size_t from, std::size_t to) noexcept;

private:
    char* data_ = nullptr;
    std::size_t capacity_;
    std::size_t huge_begin_ = 0; // the range asked to be huge pages, as offsets
    std::size_t huge_end_ = 0;
};

} // namespace web::form
