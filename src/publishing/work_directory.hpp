#pragma once

// The store's working directory: the one place where a publication's content has a name before it
// takes its own. It lies on the tree's own file system, so that the rename from it into a host
// directory is atomic, and where readers never look: beside the uploads root, in the directory
// that holds it, so that no listing of the tree shows it. When the tree is a file system of its
// own (a shared mount at the root itself), it lies inside the root instead, under a name that no
// host value can take and that the uploads browser never opens (it holds a backslash).
//
// The working directory is this user's own (mode 0700), never a symbolic link, and the names in it
// cannot be guessed: nobody else can take a name there before the store does.
//
// Several instances of the server may share the tree, on this machine or on others over a shared
// file system. Each names its temporary files after an id of its own ("<id>.<random number>") and,
// for as long as it runs, holds a lock on its lock file "<id>.lock" there. The lock goes with the
// process (and, on a shared file system, with the lease of a machine that died), so a lock that
// another instance can take means that its owner is gone and its names are stale.

#include "web/os/unique_fd.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace publishing {

/// The working directory's name beside the uploads root.
inline constexpr std::string_view work_directory_name = ".publicar-tmp";

/// Its name inside the uploads root, where the root is a file system of its own.
inline constexpr std::string_view inner_work_directory_name = ".publicar\\tmp";

class instance_claim;

/// A name for one temporary file in the working directory, valid while it lives: it keeps this
/// instance's lock, so that no other instance takes the name for stale.
struct temporary_name {
    std::shared_ptr<const instance_claim> claim;
    std::string name;
};

/// The working directory below an uploads root, open.
class work_directory {
public:
    /// Opens the working directory for a host directory on the device `host_dev` of the uploads
    /// root `root`: beside the root when that is on the host directory's file system and `inside`
    /// is false, else inside the root; created (mode 0700) when missing; nothing when it cannot be
    /// opened. The descriptor is shared with other publications while the path names the same
    /// directory.
    [[nodiscard]] static std::optional<work_directory> open(std::string_view root, dev_t host_dev,
                                                            bool inside = false);

    [[nodiscard]] int fd() const noexcept { return fd_->get(); }

    /// A new name, unique among every instance that shares the tree. The first one of this
    /// instance (or the first after its lock file went away) places its lock file. Nothing when
    /// the lock file cannot be made.
    [[nodiscard]] std::optional<temporary_name> new_name() const;

private:
    explicit work_directory(std::shared_ptr<const web::os::unique_fd> fd) noexcept
        : fd_(std::move(fd))
    {
    }

    std::shared_ptr<const web::os::unique_fd> fd_;
};

/// Opens, creating it when missing, the working directory that publications into the uploads root
/// `root` use now; what the start checks. "" when it can be used, else "<its path>: <why not>".
[[nodiscard]] std::string check_work_directory(std::string_view root);

/// Removes from the working directories of the uploads root `root` what instances that no longer
/// run left there: their temporary files and lock files. The names of an instance whose lock is
/// held, and names whose owner cannot be told, stay. Reads those two directories only. Blocking.
void remove_stale_temporaries(std::string_view root);

} // namespace publishing
