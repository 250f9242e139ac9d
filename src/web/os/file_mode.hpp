#pragma once

// The mode new files get in this process.

#include <optional>
#include <sys/types.h>

namespace web::os {

/// The mode a file created with mode 0666 gets: 0666 less the process's umask. The umask is read
/// once, at the first call, without changing it (from /proc: umask() itself can only set it, and
/// another thread may create a file meanwhile); the program never sets it. Nothing when it cannot
/// be read.
[[nodiscard]] std::optional<mode_t> new_file_mode();

} // namespace web::os
