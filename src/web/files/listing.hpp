#pragma once

// HTML listing of a directory:
//
//   <!doctype html>
//   <meta name="viewport" content="width=device-width">
//   <pre>
//   <a href="LINK">SHOWN</a>          one line per entry, sorted by name in byte order
//   </pre>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace web::files {

/// The entries of one directory: names packed in one buffer, so that reading ten thousand of
/// them costs a handful of allocations and sorting moves small fixed-size records.
class directory_entries {
public:
    /// Reads every entry of the open directory `fd` except "." and "..", in one pass over the
    /// directory; the kind comes from the directory read itself, with a stat only where the file
    /// system does not say or the entry is a symbolic link. Appends to what is held.
    /// `size_hint` (the directory's own size, when known) sizes the buffers up front.
    [[nodiscard]] std::error_code read(int fd, std::uint64_t size_hint = 0);

    /// Forgets every entry, keeping the memory for the next directory.
    void clear() noexcept
    {
        names_.clear();
        entries_.clear();
    }

    /// Gives back memory beyond `bytes`, so that one huge directory does not pin it for good.
    void trim(std::size_t bytes);

    /// Adds one entry (tests, and names that come from elsewhere). A name is one path element:
    /// at most 255 bytes on Linux, and never more than 65,535 here.
    void add(std::string_view name, bool is_directory);

    /// Sorts by name in ascending byte order.
    void sort();

    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

    [[nodiscard]] std::string_view name(std::size_t i) const noexcept
    {
        return {names_.data() + entries_[i].offset, entries_[i].length};
    }

    [[nodiscard]] bool is_directory(std::size_t i) const noexcept
    {
        return entries_[i].is_directory;
    }

    /// True when the name shows as it stands, in a link and in a page's text: it needs no
    /// escaping of either kind. Known from the reading, so that forming a page of plain names
    /// looks at each name once.
    [[nodiscard]] bool is_plain(std::size_t i) const noexcept { return entries_[i].plain; }

    /// The length of the name of entry `i`, without looking at the name.
    [[nodiscard]] std::size_t name_length(std::size_t i) const noexcept
    {
        return entries_[i].length;
    }

    /// The total length of all names.
    [[nodiscard]] std::size_t name_bytes() const noexcept { return names_.size(); }

    /// The memory the entries hold now, kept room included.
    [[nodiscard]] std::size_t memory_bytes() const noexcept
    {
        return names_.capacity() + (entries_.capacity() * sizeof(entry)) + work_size_;
    }

private:
    struct entry {
        // The first 16 bytes of the name as a big-endian number, zero-padded, in two halves (so
        // that a record takes 24 bytes): sorting looks at little else.
        std::uint64_t key_high;
        std::uint64_t key_low;
        std::uint32_t offset;
        std::uint16_t length;
        bool is_directory;
        bool plain;
    };

    // Adds one entry whose sort key is known.
    void add(std::string_view name, std::pair<std::uint64_t, std::uint64_t> key, bool is_directory);

    // The order of `a` and `b` when their keys are equal: the rest of the names decides.
    [[nodiscard]] bool tail_less(const entry& a, const entry& b) const noexcept;

    std::string names_;
    std::vector<entry> entries_;
    // Room for the directory read's records and then for the sort's second array where it fits
    // (some ten thousand entries), which are never needed at once: one allocation, kept with
    // the others.
    // NOLINTNEXTLINE(modernize-avoid-c-arrays): one allocation, never resized in place
    std::unique_ptr<std::byte[]> work_;
    std::size_t work_size_ = 0;

    // The work area, at least `bytes` long; what it held is lost when it grows.
    [[nodiscard]] std::byte* work_area(std::size_t bytes);
};

/// The whole listing page for `entries`, in their order.
[[nodiscard]] std::string listing_body(const directory_entries& entries);

/// The same, appended to `body`.
void append_listing_body(const directory_entries& entries, std::string& body);

/// The length of the listing page for `entries`.
[[nodiscard]] std::size_t listing_body_size(const directory_entries& entries);

/// The listing page for `entries` formed a part at a time, for a page that is not to be held
/// whole; the parts together are the bytes of listing_body().
class listing_pieces {
public:
    explicit listing_pieces(const directory_entries& entries) noexcept : entries_(&entries) {}

    /// Appends the next part of the page to `out`: whole lines, until `out` holds `bytes` or
    /// more or the page is complete. False once the page is complete.
    bool append_to(std::string& out, std::size_t bytes);

private:
    const directory_entries* entries_;
    std::size_t next_ = 0; // the next entry's line
    bool started_ = false; // the head is out
};

/// Calls `use` with the entries of the open directory `fd`, read and sorted (`size_hint` as for
/// directory_entries::read); not called when reading fails. The entries are held in memory that
/// the calling thread reuses from one listing to the next: a listing of thousands of entries
/// would otherwise map fresh pages and fault them in on every request.
[[nodiscard]] std::error_code
read_listing(int fd, std::uint64_t size_hint,
             const std::function<void(const directory_entries&)>& use);

/// Reads, sorts and formats the open directory `fd` into `page` (cleared first), as read_listing.
[[nodiscard]] std::error_code build_listing(int fd, std::uint64_t size_hint, std::string& page);

/// A buffer for a listing page: one that this thread gave back earlier, when there is one, so
/// that its pages are already in place.
[[nodiscard]] std::string take_page_buffer();

/// Hands a page buffer back for reuse by the calling thread (kept only when of moderate size).
void give_back_page_buffer(std::string&& page);

/// Appends `name` as a relative URL path: unreserved bytes and "$&+,/:;=@" stay, every other
/// byte becomes %XX; "./" goes in front when the first segment holds ":" (not a scheme).
void append_link_target(std::string& out, std::string_view name);

} // namespace web::files
