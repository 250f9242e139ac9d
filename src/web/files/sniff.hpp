#pragma once

// Content type from the first bytes of a file, for names without a row in the type table: a fixed
// list of signatures, first match wins (after the WHATWG MIME Sniffing standard, section 7).

#include <cstddef>
#include <string_view>

namespace web::files {

/// At most this many leading bytes decide.
inline constexpr std::size_t sniff_length = 512;

/// The content type that the leading bytes `data` suggest; "application/octet-stream" when
/// nothing matches and the bytes are not text.
[[nodiscard]] std::string_view sniff_content_type(std::string_view data) noexcept;

/// Reads up to sniff_length bytes from the start of the open file `fd` (pread: the file offset
/// does not move) and sniffs them; an unreadable file counts as empty.
[[nodiscard]] std::string_view sniff_file(int fd) noexcept;

} // namespace web::files
