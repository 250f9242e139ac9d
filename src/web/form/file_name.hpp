#pragma once

// The base name of a file name sent by a client, which may be a full path in the sender's own
// notation (RFC 7578 section 4.2: directory information must not be used).

#include <string>
#include <string_view>

namespace web::form {

/// The last path element of `name`, with "/" and "\" both separators: trailing separators go, then
/// a volume prefix (a drive "X:", a share "\\server\share", a device "\\.\X", "\\?\X" or "\??\X",
/// "\\.\UNC\server\share"; "/" may stand for "\"), then everything up to the last separator.
/// Never empty: a name with nothing left gives "\".
[[nodiscard]] std::string base_file_name(std::string_view name);

} // namespace web::form
