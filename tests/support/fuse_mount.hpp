// FUSE file systems for tests: bindfs showing one directory at another path, for tests that need
// one without O_TMPFILE, as shared network file systems often are; and the tests' own power-cut
// file system (tests/powercut/powercut_fs.cpp), which keeps only what was flushed.

#pragma once

#include "support/child_process.hpp"

#include <filesystem>
#include <memory>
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

/// The power-cut file system mounted at `target`. Call enter_private_mounts() first.
class powercut_mount {
public:
    struct options {
        std::filesystem::path program{}; ///< the built file system; empty when it was not built
        std::filesystem::path target{};  ///< an existing directory
        std::filesystem::path load{};    ///< a tree to start from (all of it flushed), or none
        std::filesystem::path save{};    ///< an empty directory: what a cut leaves goes there
        int slow_root_flush_ms = 0;      ///< once slowed, a flush of the top directory takes
                                         ///< this much longer
    };

    explicit powercut_mount(const options& how);

    /// Unmounts and ends the file system.
    ~powercut_mount();

    powercut_mount(const powercut_mount&) = delete;
    powercut_mount& operator=(const powercut_mount&) = delete;

    /// Empty when mounted, else why not, for GTEST_SKIP.
    [[nodiscard]] const std::string& error() const noexcept { return error_; }

    /// From now on, flushes of the top directory are slow; true once that holds.
    [[nodiscard]] bool slow_root_flushes();

    /// True once a slowed flush of the top directory has started, waiting up to `ms`.
    [[nodiscard]] bool slow_flush_started(int ms);

    /// Cuts the power: from now on every operation fails, and what survived is in the save
    /// directory once this returns true.
    [[nodiscard]] bool cut();

private:
    // The next line the file system prints, waiting up to `ms`.
    std::string next_line(int ms);

    std::filesystem::path target_;
    std::unique_ptr<child_process> process_;
    std::string out_;
    bool mounted_ = false;
    std::string error_;
};

} // namespace test_support
