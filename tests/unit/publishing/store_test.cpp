#include "publishing/store.hpp"
#include "unit/publishing/publishing_support.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace publishing_test;

// The umask 027 makes the stored mode (0640) differ from the spill file's own (0600).
class StorePublication : public testing::Test {
protected:
    void SetUp() override { old_mask_ = ::umask(027); }

    void TearDown() override { ::umask(old_mask_); }

    // A file part whose content lies in a new spill file in the sandbox's "tmp", after the
    // bytes of an earlier part `before`.
    static web::form::file_part spilled(const sandbox& box, std::string_view before,
                                        std::string_view content)
    {
        std::error_code ec;
        std::shared_ptr<web::form::spill_file> spill =
            web::form::spill_file::create(box.tmp().string(), ec);
        EXPECT_TRUE(spill) << ec.message();
        EXPECT_FALSE(spill->append(before));
        EXPECT_FALSE(spill->append(content));
        EXPECT_FALSE(spill->flush());
        web::form::file_part part;
        part.file_name = "f";
        part.size = content.size();
        part.spill = std::move(spill);
        part.offset = before.size();
        return part;
    }

    static struct stat stat_of(const fs::path& p)
    {
        struct stat st {};

        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st;
    }

    static struct stat stat_of(int fd)
    {
        struct stat st {};

        EXPECT_EQ(::fstat(fd, &st), 0);
        return st;
    }

    static std::string pattern(std::size_t size)
    {
        std::string s(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            s[i] = static_cast<char>(i * 7 + i / 4096);
        }
        return s;
    }

    sandbox box_;
    mode_t old_mask_ = 0;
};

TEST_F(StorePublication, WholeSpillFileTakesTheTargetsPlace)
{
    const std::string content = pattern(3 << 20);
    fs::create_directories("uploads/h");
    std::ofstream("uploads/h/f") << "earlier";
    web::form::file_part part = spilled(box_, "", content);

    ASSERT_EQ(publishing::store_publication("uploads", "h", "f", part),
              publishing::store_result::stored);
    struct stat stored = stat_of("uploads/h/f");
    EXPECT_EQ(stored.st_ino, stat_of(part.spill->fd()).st_ino) << "no copy made";
    EXPECT_EQ(stored.st_mode & 0777, 0640U);
    EXPECT_EQ(list_dir("uploads/h"), std::vector<std::string>{"f"});

    // The request's end removes the spill file's own name, and only that.
    part.spill->remove();
    EXPECT_EQ(list_dir(box_.tmp()), std::vector<std::string>{});
    EXPECT_EQ(stat_of("uploads/h/f").st_nlink, 1U);
    EXPECT_TRUE(read_file("uploads/h/f") == content);
}

TEST_F(StorePublication, OtherContentsAreCopied)
{
    const std::string content = pattern(1 << 20);
    {
        SCOPED_TRACE("after another part in the spill file");
        web::form::file_part part = spilled(box_, "earlier part", content);
        ASSERT_EQ(publishing::store_publication("uploads", "", "f", part),
                  publishing::store_result::stored);
        EXPECT_NE(stat_of("uploads/f").st_ino, stat_of(part.spill->fd()).st_ino);
        EXPECT_TRUE(read_file("uploads/f") == content);
        EXPECT_EQ(stat_of("uploads/f").st_mode & 0777, 0640U);
    }
    {
        SCOPED_TRACE("one part stored under two names");
        web::form::file_part part = spilled(box_, "", content);
        ASSERT_EQ(publishing::store_publication("uploads", "", "one", part),
                  publishing::store_result::stored);
        ASSERT_EQ(publishing::store_publication("uploads", "", "two", part),
                  publishing::store_result::stored);
        EXPECT_NE(stat_of("uploads/one").st_ino, stat_of("uploads/two").st_ino)
            << "the second name is a copy, not the same file";
        EXPECT_TRUE(read_file("uploads/two") == content);
        EXPECT_EQ(stat_of("uploads/two").st_mode & 0777, 0640U);
    }
    EXPECT_EQ(list_dir("uploads"), (std::vector<std::string>{"f", "one", "two"}));
}

TEST_F(StorePublication, FailureLeavesTheSpillFileAlone)
{
    fs::create_directories("uploads/d");
    web::form::file_part part = spilled(box_, "", "content");
    for (std::string name :
         {std::string("d"), std::string(".."), std::string("a\\b"), std::string(300, 'n')}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(publishing::store_publication("uploads", "", name, part),
                  publishing::store_result::bad_name);
        EXPECT_EQ(list_dir("uploads"), std::vector<std::string>{"d"});
        struct stat st = stat_of(part.spill->fd());
        EXPECT_EQ(st.st_nlink, 1U);
        EXPECT_EQ(st.st_mode & 0777, 0600U);
    }
}

// A spill file on another file system is copied.
TEST_F(StorePublication, SpillFileOnAnotherFileSystem)
{
    if (::mount("tmpfs", box_.tmp().c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }

    struct unmount {
        fs::path p;

        ~unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } guard{box_.tmp()};

    const std::string content = pattern(2 << 20);
    web::form::file_part part = spilled(box_, "", content);
    ASSERT_EQ(publishing::store_publication("uploads", "h", "f", part),
              publishing::store_result::stored);
    EXPECT_NE(stat_of("uploads/h/f").st_dev, stat_of(part.spill->fd()).st_dev);
    EXPECT_TRUE(read_file("uploads/h/f") == content);
    EXPECT_EQ(stat_of("uploads/h/f").st_mode & 0777, 0640U);
    EXPECT_EQ(list_dir("uploads/h"), std::vector<std::string>{"f"});
    part.spill->remove();
}

} // namespace
