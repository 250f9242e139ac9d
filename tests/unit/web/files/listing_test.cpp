#include "web/files/listing.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using web::files::directory_entry;

constexpr std::string_view head = "<!doctype html>\n"
                                  "<meta name=\"viewport\" content=\"width=device-width\">\n"
                                  "<pre>\n";

TEST(Listing, LinkTargetsAndShownText)
{
    struct test_case {
        directory_entry entry;
        std::string want_line;
    };

    const std::vector<test_case> cases = {
        {{"a b#c.txt", false}, "<a href=\"a%20b%23c.txt\">a b#c.txt</a>"},
        {{"x&y.txt", false}, "<a href=\"x&y.txt\">x&amp;y.txt</a>"},
        {{"sub", true}, "<a href=\"sub/\">sub/</a>"},
        {{"q\"'<>.txt", false}, "<a href=\"q%22%27%3C%3E.txt\">q&#34;&#39;&lt;&gt;.txt</a>"},
        {{"100%?.txt", false}, "<a href=\"100%25%3F.txt\">100%?.txt</a>"},
        {{"a:b", false}, "<a href=\"./a:b\">a:b</a>"},
        {{"dir:x", true}, "<a href=\"./dir:x/\">dir:x/</a>"},
        {{"keep-._~$&+,;=@", false}, "<a href=\"keep-._~$&+,;=@\">keep-._~$&amp;+,;=@</a>"},
        {{"caf\xC3\xA9", false}, "<a href=\"caf%C3%A9\">caf\xC3\xA9</a>"},
        {{".oculto", false}, "<a href=\".oculto\">.oculto</a>"},
        {{"tab\tnl\n", false}, "<a href=\"tab%09nl%0A\">tab\tnl\n</a>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.name);
        const std::vector<directory_entry> one = {c.entry};
        EXPECT_EQ(web::files::listing_body(one), std::string(head) + c.want_line + "\n</pre>\n");
    }
}

TEST(Listing, EmptyDirectory)
{
    EXPECT_EQ(web::files::listing_body({}), std::string(head) + "</pre>\n");
}

class temp_dir {
public:
    temp_dir()
    {
        char path[] = "/tmp/listing_test_XXXXXX";
        path_ = ::mkdtemp(path);
    }

    ~temp_dir() { std::filesystem::remove_all(path_); }

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(Listing, ReadsSortsAndMarksDirectories)
{
    temp_dir d;
    for (const char* f : {"b.txt", "A.txt", ".oculto", "a b#c.txt"}) {
        std::ofstream(d.path() / f) << "x";
    }
    std::filesystem::create_directory(d.path() / "sub");
    std::filesystem::create_directory_symlink(d.path() / "sub", d.path() / "link-to-sub");
    std::filesystem::create_symlink(d.path() / "b.txt", d.path() / "link-to-b");
    std::filesystem::create_symlink(d.path() / "missing", d.path() / "dangling");

    const int fd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<directory_entry> entries;
    EXPECT_FALSE(web::files::read_directory(fd, entries));
    ::close(fd);
    web::files::sort_entries(entries);

    EXPECT_EQ(web::files::listing_body(entries), std::string(head) +
                                                     "<a href=\".oculto\">.oculto</a>\n"
                                                     "<a href=\"A.txt\">A.txt</a>\n"
                                                     "<a href=\"a%20b%23c.txt\">a b#c.txt</a>\n"
                                                     "<a href=\"b.txt\">b.txt</a>\n"
                                                     "<a href=\"dangling\">dangling</a>\n"
                                                     "<a href=\"link-to-b\">link-to-b</a>\n"
                                                     "<a href=\"link-to-sub/\">link-to-sub/</a>\n"
                                                     "<a href=\"sub/\">sub/</a>\n"
                                                     "</pre>\n");
}

TEST(Listing, ManyEntriesInOnePass)
{
    temp_dir d;
    const int count = 3000; // more than one buffer of long names would hold at small sizes
    for (int i = 0; i < count; ++i) {
        const auto name = "entry-with-a-fairly-long-name-" + std::to_string(i);
        ::close(::open((d.path() / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    const int fd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<directory_entry> entries;
    EXPECT_FALSE(web::files::read_directory(fd, entries));
    // A second read of the same descriptor starts over.
    std::vector<directory_entry> again;
    EXPECT_FALSE(web::files::read_directory(fd, again));
    ::close(fd);
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(again.size(), static_cast<std::size_t>(count));
    web::files::sort_entries(entries);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST(Listing, ReadFailureIsReported)
{
    char path[] = "/tmp/listing_file_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    std::vector<directory_entry> entries;
    EXPECT_EQ(web::files::read_directory(fd, entries), std::errc::not_a_directory);
    ::close(fd);
}

} // namespace
