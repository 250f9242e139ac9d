/*
 * Checks that base_file_name reduces an upload file name to its last element, treating slash and
 * backslash alike and dropping trailing separators.
 */
#include "web/form/file_name.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BaseFileName, Cases)
{
    struct test_case {
        const char* input;
        const char* want;
    };

    // Names that are only a root, drive, server share or device path give a single backslash. '.'
    // and '..' stay as they are, and a drive prefix without a separator leaves the rest.
    const test_case cases[] = {
        {"a.txt", "a.txt"},
        {"dir/a.txt", "a.txt"},
        {"dir\\a.txt", "a.txt"},
        {"../x", "x"},
        {"..\\..\\x", "x"},
        {"a/b/", "b"},
        {"a\\b\\\\", "b"},
        {"..", ".."},
        {".", "."},
        {"/", "\\"},
        {"\\", "\\"},
        {"C:", "\\"},
        {"C:\\", "\\"},
        {"C:foo", "foo"},
        {"C:\\dir\\file.txt", "file.txt"},
        {"x:y", "y"},
        {"\\\\server\\share", "\\"},
        {"\\\\server\\share\\f.txt", "f.txt"},
        {"//server/share/", "\\"},
        {"\\\\server", "\\"},
        {"\\\\.\\COM1", "\\"},
        {"\\\\.\\C:\\f", "f"},
        {"\\\\?\\C:", "\\"},
        {"\\??\\C:\\f", "f"},
        {"//./dev", "\\"},
        {"\\\\.\\UNC\\server\\share", "\\"},
        {"\\\\.\\unc\\server\\share\\f", "f"},
        {"\\\\.", "\\"},
        {"\\\\.x\\y", "\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(web::form::base_file_name(c.input), c.want);
    }
}

} // namespace
