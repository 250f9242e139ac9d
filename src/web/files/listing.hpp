#pragma once

// HTML listing of a directory:
//
//   <!doctype html>
//   <meta name="viewport" content="width=device-width">
//   <pre>
//   <a href="LINK">SHOWN</a>          one line per entry, sorted by name in byte order
//   </pre>

#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace web::files {

struct directory_entry {
    std::string name;
    bool is_directory = false;
};

/// Reads every entry of the open directory `fd` except "." and "..", in one pass over the
/// directory; the kind comes from the directory read itself, with a stat only where the file
/// system does not say or the entry is a symbolic link. Appends to `out`.
[[nodiscard]] std::error_code read_directory(int fd, std::vector<directory_entry>& out);

/// Sorts entries by name in ascending byte order.
void sort_entries(std::vector<directory_entry>& entries);

/// The whole listing page for `entries`, in their order.
[[nodiscard]] std::string listing_body(std::span<const directory_entry> entries);

/// Appends `name` as a relative URL path: unreserved bytes and "$&+,/:;=@" stay, every other
/// byte becomes %XX; "./" goes in front when the first segment holds ":" (not a scheme).
void append_link_target(std::string& out, std::string_view name);

} // namespace web::files
