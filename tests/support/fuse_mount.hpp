// A FUSE file system for tests that need one without O_TMPFILE, as shared network file systems
// often are: bindfs showing one directory at another path.

#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace test_support {

class bindfs_mount {
public:
    /// Shows `source` at `target` (both existing directories) through bindfs. Call
    /// enter_private_mounts() first, so that the mount never outlives the test.
    bindfs_mount(const std::filesystem::path& source, const std::filesystem::path& target);

    /// Unmounts and ends bindfs.
    ~bindfs_mount();

    bindfs_mount(const bindfs_mount&) = delete;
    bindfs_mount& operator=(const bindfs_mount&) = delete;

    /// Empty when mounted, else why not (bindfs missing, no FUSE), for GTEST_SKIP.
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

private:
    std::filesystem::path target_;
    pid_t pid_ = -1;
    bool mounted_ = false;
    std::string error_;
};

} // namespace test_support
