// Scratch directories of a test's own, and what they hold.

#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

/// A fresh directory under the temporary directory, removed with everything in it when destroyed.
class temp_dir {
public:
    /// Named `prefix` and six random characters; throws std::runtime_error when it cannot be made.
    explicit temp_dir(std::string_view prefix = "publicador-test");
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

/// The names in a directory, sorted; empty when it is missing.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

} // namespace test_support
