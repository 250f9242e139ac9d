#include "web/http/clean_path.hpp"

#include <gtest/gtest.h>
#include <string>

namespace web::http {
namespace {

TEST(CleanPath, UrlPaths)
{
    struct {
        std::string in, want;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a", "/a"},
        {"a/", "/a/"},
        {"//", "/"},
        {"//a//b//", "/a/b/"},
        {"/a/./b", "/a/b"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/../", "/"},
        {"/..", "/"},
        {"/../../a", "/a"},
        {"/./", "/"},
        {"/.a/..b/...", "/.a/..b/..."},
        {"/%2e%2e/a", "/%2e%2e/a"},
        {"/a/.", "/a"},
        {"/.", "/"},
        {"/a//", "/a/"},
        {"/a/b/", "/a/b/"},
        {"/..a/b.", "/..a/b."},
    };

    for (const auto& c : cases) {
        EXPECT_EQ(clean_url_path(c.in), c.want) << c.in;
        // The quick test agrees with cleaning.
        EXPECT_EQ(is_clean_url_path(c.in), c.in == c.want) << c.in;
    }
}

TEST(CleanPath, FilePaths)
{
    struct {
        std::string in, want;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"a/b/", "a/b"},
        {"a//b", "a/b"},
        {"./a", "a"},
        {"a/..", "."},
        {"../a", "../a"},
        {"a/../..", ".."},
        {"../../a/../b", "../../b"},
        {"/../a", "/a"},
        {"/a/b/../../..", "/"},
        {"host/sub/./file.txt", "host/sub/file.txt"},
        {"//a///b", "/a/b"},
        {"/..a/b..", "/..a/b.."},
        {"/a\\..\\b", "/a\\..\\b"}, // a backslash separates nothing
        {"/a/b/", "/a/b"},
        {"/a/./b/.", "/a/b"},
        {"/a/../b", "/b"},
        {"/../../x", "/x"},
        {"/a/b/../..", "/"},
    };

    for (const auto& c : cases) {
        EXPECT_EQ(clean_path(c.in), c.want) << c.in;
    }
}

} // namespace
} // namespace web::http
