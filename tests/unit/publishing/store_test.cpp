#include "publishing/store.hpp"
#include "publishing/work_directory.hpp"
#include "support/fuse_mount.hpp"
#include "support/namespaces.hpp"
#include "unit/publishing/publishing_support.hpp"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace publishing_test;

// The program's umask 027 (publishing_support.cpp) makes the stored mode (0640) differ from the
// spill file's own (0600).
class StorePublication : public testing::Test {
protected:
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
        EXPECT_FALSE(spill->write_buffered());
        web::form::file_part part;
        part.file_name = "f";
        part.size = content.size();
        part.place = web::form::content_in_spill_file{std::move(spill), before.size()};
        return part;
    }

    // The spill file that holds `part`'s content.
    static web::form::spill_file& spill_of(const web::form::file_part& part)
    {
        return *part.in_spill_file()->file;
    }

    static web::form::file_part in_memory(std::string_view content)
    {
        web::form::file_part part;
        part.file_name = "f";
        part.size = content.size();
        part.place = web::form::content_in_string{std::string(content), nullptr};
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
    EXPECT_EQ(stored.st_ino, stat_of(spill_of(part).fd()).st_ino) << "no copy made";
    EXPECT_EQ(stored.st_mode & 0777, 0640U);
    EXPECT_EQ(list_dir("uploads/h"), std::vector<std::string>{"f"});

    // The request's end removes the spill file's own name, and only that.
    spill_of(part).remove();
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
        EXPECT_NE(stat_of("uploads/f").st_ino, stat_of(spill_of(part).fd()).st_ino);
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
    EXPECT_EQ(stored_names("uploads"), (std::vector<std::string>{"f", "one", "two"}));
    EXPECT_EQ(temporaries("uploads"), std::vector<std::string>{});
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
        struct stat st = stat_of(spill_of(part).fd());
        EXPECT_EQ(st.st_nlink, 1U);
        EXPECT_EQ(st.st_mode & 0777, 0600U);
    }
    // A host value that is no safe path element gets no directory.
    EXPECT_EQ(publishing::store_publication("uploads", "a\\b", "f", part),
              publishing::store_result::no_directory);
    EXPECT_EQ(list_dir("uploads"), std::vector<std::string>{"d"});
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
    EXPECT_NE(stat_of("uploads/h/f").st_dev, stat_of(spill_of(part).fd()).st_dev);
    EXPECT_TRUE(read_file("uploads/h/f") == content);
    EXPECT_EQ(stat_of("uploads/h/f").st_mode & 0777, 0640U);
    EXPECT_EQ(list_dir("uploads/h"), std::vector<std::string>{"f"});
    spill_of(part).remove();
}

// A working directory that is no directory of its own (a symbolic link to one, a plain file) is
// not used, nor replaced by one inside the tree, where readers would see it: the start says why,
// and publications fail. Once it is a directory again, it is made private and used. What it was
// before (here a directory that publications used) does not count.
TEST_F(StorePublication, WorkingDirectoryThatIsNoDirectoryOfItsOwn)
{
    const fs::path work = publishing::work_directory_name;
    fs::create_directories("elsewhere");
    ASSERT_EQ(publishing::store_publication("uploads", "h", "f", in_memory("before")),
              publishing::store_result::stored);
    fs::remove_all(work);
    fs::remove("uploads/h/f");
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "symbolic link" : "file");
        if (link) {
            fs::create_directory_symlink("elsewhere", work);
        } else {
            std::ofstream(work) << "x";
        }
        EXPECT_EQ(publishing::check_work_directory("uploads"),
                  link ? ".publicar-tmp: a symbolic link, not a directory"
                       : ".publicar-tmp: Not a directory");
        EXPECT_EQ(publishing::store_publication("uploads", "h", "f", in_memory("content")),
                  publishing::store_result::write_failed);
        EXPECT_EQ(list_dir("uploads"), std::vector<std::string>{"h"});
        EXPECT_EQ(list_dir("uploads/h"), std::vector<std::string>{});
        EXPECT_EQ(list_dir("elsewhere"), std::vector<std::string>{});
        fs::remove(work);
    }
    EXPECT_EQ(publishing::check_work_directory("uploads"), "");
    EXPECT_EQ(stat_of(work).st_mode & 0777, 0700U);
    ASSERT_EQ(publishing::store_publication("uploads", "h", "f", in_memory("content")),
              publishing::store_result::stored);
    EXPECT_EQ(read_file("uploads/h/f"), "content");
}

// What the working directory holds after a crash, and what a starting instance removes: the
// names of instances that are gone, never those of one that runs (here a child process holding
// its lock, as another server on this machine or another one would).
TEST_F(StorePublication, StartRemovesWhatGoneInstancesLeft)
{
    ASSERT_EQ(publishing::store_publication("uploads", "h", "f", in_memory("content")),
              publishing::store_result::stored);
    const fs::path work = fs::path("uploads").parent_path() / publishing::work_directory_name;
    const std::vector<std::string> own = list_dir(work);
    ASSERT_EQ(own.size(), 1U) << "this instance's lock file";

    const std::string dead = "00000000000000d1";
    const std::string orphan = "00000000000000d2"; // its cleaner stopped half-way
    const std::string live = "00000000000000a1";
    for (const std::string& name : {dead + ".lock", dead + ".1", dead + ".22", orphan + ".3",
                                    live + ".lock", live + ".4", std::string("notes.txt")}) {
        std::ofstream(work / name) << "x";
    }
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(release[1]);
        const int fd = ::open((work / (live + ".lock")).c_str(), O_RDWR);

        struct flock fl {};

        fl.l_type = F_WRLCK;
        const bool locked = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
        char c = locked ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1); // until the test lets go
        ::_exit(0);
    }
    ::close(release[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    publishing::remove_stale_temporaries("uploads");
    std::vector<std::string> want = own;
    want.insert(want.end(), {live + ".4", live + ".lock", "notes.txt"});
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(work), want);

    // Once that instance is gone, so are its names.
    ::close(release[1]);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    publishing::remove_stale_temporaries("uploads");
    want = own;
    want.push_back("notes.txt");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(work), want);
    for (int fd : {ready[0], ready[1]}) {
        ::close(fd);
    }

    // This instance goes on storing under its own lock file.
    ASSERT_EQ(publishing::store_publication("uploads", "h", "f", in_memory("again")),
              publishing::store_result::stored);
    EXPECT_EQ(read_file("uploads/h/f"), "again");
    EXPECT_EQ(list_dir(work), want);

    // A lock file that went away (an operator emptied the directory) is placed again, under a
    // new id, before the next temporary name is made.
    fs::remove(work / own.front());
    ASSERT_EQ(publishing::store_publication("uploads", "h", "f", in_memory("third")),
              publishing::store_result::stored);
    EXPECT_EQ(read_file("uploads/h/f"), "third");
    EXPECT_EQ(temporaries("uploads"), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(list_dir(work).size(), 2U);
}

// On a file system without O_TMPFILE (a FUSE mount here, as shared network file systems often
// are) the content is written under a name, but only in the working directory: a host's folder
// never shows anything but stored files, also while uploads are being written.
TEST_F(StorePublication, WithoutUnnamedFilesNothingPartialIsListed)
{
    if (const std::string why = test_support::enter_private_mounts(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    fs::create_directories("backing");
    fs::create_directories("uploads");
    const test_support::bindfs_mount mount("backing", "uploads");
    if (!mount.error().empty()) {
        GTEST_SKIP() << mount.error();
    }
    ASSERT_LT(::open("uploads", O_TMPFILE | O_RDWR, 0600), 0) << "the mount has O_TMPFILE";
    ASSERT_EQ(errno, EOPNOTSUPP);

    const std::set<std::string> targets = {"a", "b", "c"};
    fs::create_directories("uploads/h");
    std::atomic<bool> done{false};
    std::set<std::string> seen;
    std::thread lister([&] {
        while (!done) {
            for (const auto& name : list_dir("uploads/h")) {
                seen.insert(name);
            }
        }
    });
    const std::string content = pattern(1 << 20);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (const auto& name : targets) {
        writers.emplace_back([&, name] {
            for (int i = 0; i < 20; ++i) {
                if (publishing::store_publication("uploads", "h", name, in_memory(content)) !=
                    publishing::store_result::stored) {
                    ++failures;
                }
            }
        });
    }
    {
        SCOPED_TRACE("from a spill file on another file system: copied, under a name");
        web::form::file_part part = spilled(box_, "", content);
        EXPECT_EQ(publishing::store_publication("uploads", "h", "a", part),
                  publishing::store_result::stored);
        spill_of(part).remove();
    }
    for (auto& w : writers) {
        w.join();
    }
    done = true;
    lister.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(seen, targets) << "only stored names are ever listed";
    for (const auto& name : targets) {
        EXPECT_TRUE(read_file("uploads/h/" + name) == content) << name;
    }
    EXPECT_EQ(temporaries("uploads"), std::vector<std::string>{});
}

} // namespace
