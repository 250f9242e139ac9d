#include "web/files/open_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using web::files::classify_open_failure;
using web::files::forbidden;
using web::files::internal_error;
using web::files::not_found;

TEST(OpenFile, TreeRelativePathRefusesUnsafeElements)
{
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/", "."},
        {"/h1/a.txt", "h1/a.txt"},
        {"/CON", "CON"},
        {"/h1/a:b", "h1/a:b"},
        {"/a\\b", std::nullopt},
        {"/h1/a\0b"s, std::nullopt},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(web::files::tree_relative_path(in), want);
    }
    EXPECT_EQ(web::files::join_root("./uploads", "."), "./uploads");
    EXPECT_EQ(web::files::join_root("./uploads", "h1/a"), "./uploads/h1/a");
}

TEST(OpenFile, LastElement)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"},  {"//", "/"},     {"/h1", "h1"}, {"/h1/a.txt/", "a.txt"},
        {"/.", "."}, {"/a b", "a b"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(web::files::last_element(in), want);
    }
}

class OpenFileTree : public testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/tmp/open_file_test_XXXXXX";
        root_ = ::mkdtemp(path);
        std::filesystem::create_directory(root_ / "dir");
        std::ofstream(root_ / "dir" / "file") << "content";
    }

    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string at(const char* rel) const { return (root_ / rel).string(); }

    std::filesystem::path root_;
};

TEST_F(OpenFileTree, ClassifiesFailures)
{
    struct test_case {
        const char* name;
        int error;
        std::string path;
        bool opening;
        web::files::open_failure want;
    };

    const std::vector<test_case> cases = {
        {"missing", ENOENT, at("dir/none"), true, not_found},
        {"not a directory", ENOTDIR, at("dir/file/x"), true, not_found},
        {"name too long", ENAMETOOLONG, at("dir/x"), true, not_found},
        {"denied", EACCES, at("dir/file"), true, forbidden},
        {"not permitted", EPERM, at("dir/file"), true, forbidden},
        {"other error past a regular file", EIO, at("dir/file/x/y"), true, not_found},
        {"other error, path cannot be examined", EIO, at("dir/none"), true, internal_error},
        {"other error on an existing directory", ELOOP, at("dir"), true, internal_error},
        {"attributes: no examination", EIO, at("dir/file/x"), false, internal_error},
        // Shortages of the process or the machine say nothing about the path, even where the
        // examination would find it running on past a regular file.
        {"out of descriptors", EMFILE, at("dir/file/x"), true, internal_error},
        {"system out of descriptors", ENFILE, at("dir/file/x"), true, internal_error},
        {"out of memory", ENOMEM, at("dir/file/x"), true, internal_error},
        {"out of buffers", ENOBUFS, at("dir/file/x"), true, internal_error},
        {"out of descriptors, existing file", EMFILE, at("dir/file"), true, internal_error},
        {"out of memory, attributes", ENOMEM, at("dir/file"), false, internal_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify_open_failure(c.error, c.path, c.opening), c.want);
    }
}

TEST_F(OpenFileTree, OpensFilesAndDirectories)
{
    {
        auto [f, failed] = web::files::open_for_reply(at("dir/file"));
        ASSERT_FALSE(failed);
        EXPECT_TRUE(S_ISREG(f.st.st_mode));
        EXPECT_EQ(f.st.st_size, 7);
    }
    {
        auto [f, failed] = web::files::open_for_reply(at("dir"));
        ASSERT_FALSE(failed);
        EXPECT_TRUE(S_ISDIR(f.st.st_mode));
    }
    EXPECT_EQ(web::files::open_for_reply(at("dir/file/x")).second, not_found);
    EXPECT_EQ(web::files::open_for_reply(at("nothing")).second, not_found);
    if (::geteuid() != 0) {
        ::chmod(at("dir/file").c_str(), 0);
        EXPECT_EQ(web::files::open_for_reply(at("dir/file")).second, forbidden);
    }
}

} // namespace
