#pragma once

// Storing a publication in the uploads tree, atomically and durably: the content goes to a new
// file in the store's working directory (unnamed while it is written where the file system
// allows), is flushed to stable storage, and takes the target's name in one rename once every
// byte is there; the host directory is flushed before success is reported (one flush for the
// publications renamed into it together, begun after their renames). A reader sees the old
// content or the new, never a mixture, and a failure leaves nothing behind. A content that is the
// whole of its spill file, on the same file system, is not copied: the spill file itself takes the
// target's name (its own temporary name still goes with the request).

#include "publishing/flush_queue.hpp"
#include "web/form/multipart.hpp"

#include <memory>
#include <string_view>

namespace publishing {

/// What became of a publication.
enum class store_result {
    stored,       // the target holds the new content
    bad_name,     // the target cannot be a file: ".", "..", "\", NUL, too long, a directory
    no_directory, // the host directory cannot be opened (a file of that name, access denied)
    write_failed, // creating, copying, flushing or naming the new file failed (disk full, I/O)
};

/// A publication stored up to the flush of its directory.
struct started_publication {
    store_result result;
    /// When `result` is `stored`: whether the new name reached stable storage, told once the
    /// directory's flush has ended. The client hears of the publication only if it did.
    std::shared_ptr<pending_outcome> durable;
};

/// What store_publication() does, up to the flush of the host directory, which it leaves to
/// `durable` (this thread may run it, for other publications too). Blocking.
[[nodiscard]] started_publication start_publication(std::string_view root, std::string_view host,
                                                    std::string_view file_name,
                                                    const web::form::file_part& content);

/// Creates `root`/`host` (with `root`; mode 0777 before the umask; failures show later) and
/// stores `content` there as `file_name`, replacing a file of that name. `host` is empty or one
/// path element; `file_name` one path element. Blocking.
[[nodiscard]] store_result store_publication(std::string_view root, std::string_view host,
                                             std::string_view file_name,
                                             const web::form::file_part& content);

} // namespace publishing
