// Where the build put what the tests run, and where the sources are. Read at run time from
// build_paths.txt beside the test program (written by CMake) rather than compiled in, so that no
// object depends on the folder of the clone and a clone elsewhere reuses every cached object.

#pragma once

#include <filesystem>

namespace test_support {

struct build_paths {
    std::filesystem::path source_dir;  ///< the source tree
    std::filesystem::path program;     ///< the built program
    std::filesystem::path stop_shim;   ///< the library the crash tests preload
    std::filesystem::path powercut_fs; ///< the power-cut file system; empty where it is not built
};

/// The paths of this build, read once; throws std::runtime_error when the file is missing or
/// lacks one of them.
const build_paths& built();

} // namespace test_support
