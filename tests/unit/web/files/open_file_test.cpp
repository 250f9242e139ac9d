#include "web/files/open_file.hpp"

#include <cerrno>
#include <chrono>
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

// Fails the calls of open_for_reply as a script says: the n-th open, fstat or pread fails with
// the n-th errno value of its list (0: the real call); past the end of a list, calls are real.
struct scripted_calls {
    static inline std::vector<int> open_errors;
    static inline std::vector<int> fstat_errors;
    static inline std::vector<int> read_errors;
    static inline std::size_t opens = 0;
    static inline std::size_t fstats = 0;
    static inline std::size_t reads = 0;

    static int fail_or(const std::vector<int>& errors, std::size_t n)
    {
        if (n < errors.size() && errors[n] != 0) {
            errno = errors[n];
            return -1;
        }
        return 0;
    }

    static web::files::file_calls calls()
    {
        opens = fstats = reads = 0;
        return {
            [](const char* path, int flags) {
                return fail_or(open_errors, opens++) != 0 ? -1 : ::open(path, flags);
            },
            [](int fd, struct stat* st) {
                return fail_or(fstat_errors, fstats++) != 0 ? -1 : ::fstat(fd, st);
            },
            [](int fd, void* buf, std::size_t count, off_t offset) {
                return fail_or(read_errors, reads++) != 0 ? -1 : ::pread(fd, buf, count, offset);
            },
            // The scratch tree stands for a file system shared between machines.
            [](int /*fd*/, dev_t /*dev*/) { return true; },
        };
    }
};

// A file replaced through another machine: where the file opened is gone by the time it is
// examined or first read (its handle stale, or no longer found), or the name led to a stale
// handle, the path is opened again after each wait; anything else is answered at once.
TEST_F(OpenFileTree, OpensAgainAFileReplacedUnderneath)
{
    const std::vector<std::chrono::milliseconds> waits(3, std::chrono::milliseconds(0));

    struct test_case {
        const char* name;
        std::vector<int> open_errors;
        std::vector<int> fstat_errors;
        std::vector<int> read_errors;
        std::optional<web::files::open_failure> want;
        std::size_t opens;
    };

    const std::vector<test_case> cases = {
        {"gone when examined", {}, {ENOENT}, {}, std::nullopt, 2},
        {"stale when examined, twice", {}, {ESTALE, ESTALE}, {}, std::nullopt, 3},
        {"stale at the open", {ESTALE}, {}, {}, std::nullopt, 2},
        {"stale at the first read", {}, {}, {ESTALE}, std::nullopt, 2},
        {"open stale, then gone at the first read", {ESTALE}, {}, {ENOENT}, std::nullopt, 3},
        {"stale on every attempt", {}, std::vector<int>(4, ESTALE), {}, internal_error, 4},
        {"gone on every attempt", {}, {}, std::vector<int>(4, ENOENT), not_found, 4},
        {"missing name", {ENOENT}, {}, {}, not_found, 1},
        {"read failure when examined", {}, {EIO}, {}, internal_error, 1},
        {"out of memory when examined", {}, {ENOMEM}, {}, internal_error, 1},
        // Left to the reply, which ends the body where the file fails.
        {"read failure at the first read", {}, {}, {EIO}, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_calls::open_errors = c.open_errors;
        scripted_calls::fstat_errors = c.fstat_errors;
        scripted_calls::read_errors = c.read_errors;
        auto [f, failed] =
            web::files::reopen_replaced(at("dir/file"), waits, scripted_calls::calls());
        EXPECT_EQ(failed, c.want);
        EXPECT_EQ(scripted_calls::opens, c.opens);
        if (!c.want) {
            EXPECT_EQ(f.st.st_size, 7);
        }
        // What the first attempt alone, on an event loop, tells its caller.
        const auto first = web::files::open_for_reply(at("dir/file"), scripted_calls::calls());
        EXPECT_EQ(web::files::replaced_underneath(first.first), c.opens > 1);
    }
}

} // namespace
