#pragma once

// Where the file contents of one form are kept while it is read. A content stays in memory while
// it fits both the form's file-memory budget and the process-wide ceiling (memory_pool): in a
// heap string while small, in the form's arena beyond. A content that does not fit goes whole to
// the request's one spill file, after the contents spilled before it.
//
// A body declared larger than the budget is nearly always one large file, which would fill the
// arena only to be moved to the spill file when the budget runs out. For such a body a content
// goes to the spill file as soon as it outgrows a small one, yet it is still charged to the
// budget when it ends within it, as if it had stayed in memory: which forms fit is unchanged.

#include "web/form/memory_arena.hpp"
#include "web/form/memory_pool.hpp"
#include "web/form/spill_file.hpp"
#include "web/http/header_map.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace web::form {

/// A small content, in a heap string of its own.
struct content_in_string {
    std::string bytes;
    std::shared_ptr<const memory_share> share; ///< the ceiling's share that holds the string
};

/// A larger content, in the form's arena.
struct content_in_arena {
    std::shared_ptr<const memory_arena> arena;
    std::size_t offset = 0;                    ///< where the content starts in the arena
    std::shared_ptr<const memory_share> share; ///< the ceiling's share that holds the arena
};

/// A content in the request's spill file.
struct content_in_spill_file {
    std::shared_ptr<spill_file> file;
    std::uint64_t offset = 0; ///< where the content starts in the file
};

/// Where a content lies; an empty string until it is stored.
using content_place = std::variant<content_in_string, content_in_arena, content_in_spill_file>;

/// One file part: its base file name, header and content.
struct file_part {
    std::string file_name;   ///< base file name of the "filename" parameter
    http::header_map header; ///< the part's header, Content-Transfer-Encoding removed
    std::uint64_t size = 0;  ///< content length in bytes
    content_place place;     ///< where the content lies

    /// Where the content lies in the spill file; nothing when it is in memory.
    [[nodiscard]] const content_in_spill_file* in_spill_file() const noexcept
    {
        return std::get_if<content_in_spill_file>(&place);
    }

    [[nodiscard]] bool in_memory() const noexcept { return in_spill_file() == nullptr; }

    /// The content, when in memory.
    [[nodiscard]] std::string_view memory() const noexcept;

    /// Writes the whole content to `out_fd` at its current position: large writes from memory,
    /// a kernel-side copy from the spill file.
    [[nodiscard]] std::error_code copy_to(int out_fd) const;

    /// The whole content as one string (tests and small contents).
    [[nodiscard]] std::string read_all() const;
};

class content_store {
public:
    /// A store for contents of at most `file_memory` bytes in memory in total, drawn from
    /// `pool`; the spill file goes to `temp_dir` ("" for the temporary directory). `large_body`:
    /// the body is declared larger than `file_memory`, so contents beyond a small one spill early.
    content_store(std::int64_t file_memory, std::string temp_dir, memory_pool& pool,
                  bool large_body = false);
    ~content_store();
    content_store(const content_store&) = delete;
    content_store& operator=(const content_store&) = delete;

    /// Starts a new content.
    void begin() noexcept;

    /// Appends bytes to the current content. False when the spill file cannot be created or
    /// written.
    [[nodiscard]] bool append(std::string_view bytes);

    /// Appends bytes to the current content when they stay in memory; false, and nothing
    /// changed, when they would go to the spill file: append() them where waiting on the disk is
    /// fine.
    [[nodiscard]] bool append_in_memory(std::string_view bytes);

    /// Appends bytes to the current content in the spill file, moving there what it holds in
    /// memory first. False when the spill file cannot be created or written.
    [[nodiscard]] bool append_to_spill_file(std::string_view bytes);

    /// True while the current content goes to the spill file: its end() writes.
    [[nodiscard]] bool spilling() const noexcept { return spilling_; }

    /// Ends the current content and records in `part` its size and where it lies. Returns what
    /// it took from the file-memory budget: its size when it stays in memory, or when it went to
    /// the spill file early and ends within the budget; else 0. -1 when the spill file cannot be
    /// written.
    [[nodiscard]] std::int64_t end(file_part& part);

    /// The spill file, if one was made; nothing when none was.
    [[nodiscard]] std::shared_ptr<spill_file> take_spill_file() noexcept;

    /// Drops the current content and removes the spill file at once.
    void discard() noexcept;

private:
    enum class place { memory, spill_file, spill_file_early };

    place place_for(std::size_t more);
    void copy_in(std::string_view bytes) noexcept;
    bool fits_in_memory(std::uint64_t size);
    bool start_spilling(std::string_view rest, bool early);
    [[nodiscard]] std::int64_t memory_held(std::uint64_t current) const noexcept;

    std::int64_t file_memory_;      // the form's file-memory budget
    std::int64_t file_memory_left_; // what finished contents left of it
    std::uint64_t memory_cap_;      // a content larger than this spills even within the budget
    std::string temp_dir_;
    std::shared_ptr<memory_share> share_;
    std::shared_ptr<memory_arena> arena_;
    std::size_t arena_used_ = 0;  // bytes of the arena held by finished contents
    std::int64_t small_held_ = 0; // bytes held by finished small contents
    std::shared_ptr<spill_file> spill_;

    // The current content.
    std::uint64_t size_ = 0; // bytes in memory so far
    std::string small_;      // the content while it is small
    bool in_arena_ = false;  // the content has moved to the arena
    bool spilling_ = false;
    bool charged_ = false; // spilled early: charged to the budget if it ends within it
    std::uint64_t spill_offset_ = 0;
};

} // namespace web::form
