#include "support/temp_dir.hpp"
#include "web/files/listing.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using web::files::directory_entries;

struct directory_entry {
    std::string name;
    bool is_directory = false;
};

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
        directory_entries one;
        one.add(c.entry.name, c.entry.is_directory);
        EXPECT_EQ(web::files::listing_body(one), std::string(head) + c.want_line + "\n</pre>\n");
    }
}

TEST(Listing, EmptyDirectory)
{
    EXPECT_EQ(web::files::listing_body(directory_entries()), std::string(head) + "</pre>\n");
}

TEST(Listing, ManyEscapedNamesAmongPlainOnes)
{
    directory_entries entries;
    std::string want(head);
    for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(i);
        if (i % 3 == 0) {
            entries.add("\"'" + n, i % 2 == 0);
            const std::string slash = i % 2 == 0 ? "/" : "";
            want += "<a href=\"%22%27" + n + slash + "\">&#34;&#39;" + n + slash + "</a>\n";
        } else {
            entries.add("p" + n, false);
            want += "<a href=\"p" + n + "\">p" + n + "</a>\n";
        }
    }
    want += "</pre>\n";
    EXPECT_EQ(web::files::listing_body(entries), want);
}

// A page formed a part at a time, as one that goes out from a file is, has the bytes of the page
// formed whole, and listing_body_size() knows its length beforehand.
TEST(Listing, PartsAndSizeMatchTheWholePage)
{
    // Some plain and escaped names; none; plain names filling a page of some 170 KB, more than
    // one piece of plain lines formed in place.
    std::array<directory_entries, 3> sets;
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        sets[0].add(i % 3 == 0 ? "a b&\"" + n : "plain-" + n, i % 4 == 0);
    }
    sets[0].add(std::string(255, 'x'), true);
    for (int i = 0; i < 1500; ++i) {
        sets[2].add("a-plain-name-long-enough-to-fill-a-page-quickly-" + std::to_string(i),
                    i % 5 == 0);
    }
    for (const auto& e : sets) {
        const std::string whole = web::files::listing_body(e);
        EXPECT_EQ(web::files::listing_body_size(e), whole.size());
        for (const std::size_t part : {std::size_t{1}, std::size_t{100}, std::size_t{4096},
                                       whole.size(), std::string::npos}) {
            SCOPED_TRACE(testing::Message() << e.size() << " entries, parts of " << part);
            web::files::listing_pieces pieces(e);
            std::string joined;
            std::string piece;
            bool more = true;
            for (int calls = 0; more; ++calls) {
                ASSERT_LT(calls, 2000);
                piece.clear();
                more = pieces.append_to(piece, part);
                // Whole lines only: a part stops at the first line end past its size.
                EXPECT_TRUE(piece.empty() || piece.back() == '\n');
                joined += piece;
            }
            EXPECT_EQ(joined, whole);
            EXPECT_FALSE(pieces.append_to(piece, part)); // nothing more once complete
        }
    }
}

TEST(Listing, SortIsByteOrder)
{
    // Names around the 8- and 16-byte marks, prefixes of each other, and bytes above 0x7F.
    std::vector<std::string> names = {
        "b",
        "B",
        "a",
        "ab",
        "abcdefgh",
        "abcdefg",
        "abcdefghi",
        "abcdefghijklmnop",
        "abcdefghijklmnopq",
        "abcdefghijklmnoq",
        "abcdefghijklmnopp",
        "abcdefghijklmnopqrstu",
        "abcdefghijklmnopqrsta",
        "\xC3\xA9",
        "z",
        "\x7F",
        "~",
        ".oculto",
        "sub",
        "entry-00010.txt",
        "entry-00002.txt",
        "entry-00001.txt",
    };
    directory_entries entries;
    for (const auto& n : names) {
        entries.add(n, false);
    }
    entries.sort();
    std::sort(names.begin(), names.end());
    ASSERT_EQ(entries.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(entries.name(i), names[i]) << i;
    }
}

// Enough names for the counting passes, drawn so that they share long prefixes (runs of equal
// 16-byte keys), differ only past byte 16 or in length, and hold bytes above 0x7f; and numbered
// names that differ only in a few bits of some bytes.
TEST(Listing, ManyNamesSortLikeStrings)
{
    std::mt19937 random(20261216);
    const std::array<std::string, 4> stems = {"", "entry-", "a-name-exactly16",
                                              "\xc3\xb1"
                                              "and\xc3\xba-"};
    const std::string alphabet = "09AZaz-._ \x7f\x80\xc3\xff";
    std::array<std::set<std::string>, 2> sets;
    while (sets[0].size() < 5000) {
        std::string name = stems[random() % stems.size()];
        for (std::size_t len = 1 + random() % 24; len > 0; --len) {
            name += alphabet[random() % alphabet.size()];
        }
        sets[0].insert(name);
    }
    for (int i = 0; i < 5000; ++i) {
        std::array<char, 32> name{};
        (void)std::snprintf(name.data(), name.size(), "entry-%05d-%05d.dat", i, (i * 7919) % 10000);
        sets[1].insert(name.data());
    }
    for (const auto& unique : sets) {
        std::vector<std::string> names(unique.begin(), unique.end());
        std::shuffle(names.begin(), names.end(), random);
        directory_entries entries;
        for (const auto& n : names) {
            entries.add(n, n.size() % 2 == 0);
        }
        entries.sort();
        ASSERT_EQ(entries.size(), unique.size());
        std::size_t i = 0;
        for (const auto& expected : unique) { // std::set holds them in byte order
            ASSERT_EQ(entries.name(i), expected) << i;
            ASSERT_EQ(entries.is_directory(i), expected.size() % 2 == 0) << i;
            ++i;
        }
    }
}

TEST(Listing, ReadsSortsAndMarksDirectories)
{
    test_support::temp_dir d("listing_test");
    for (const char* f : {"b.txt", "A.txt", ".oculto", "a b#c.txt"}) {
        std::ofstream(d.path() / f) << "x";
    }
    std::filesystem::create_directory(d.path() / "sub");
    std::filesystem::create_directory_symlink(d.path() / "sub", d.path() / "link-to-sub");
    std::filesystem::create_symlink(d.path() / "b.txt", d.path() / "link-to-b");
    std::filesystem::create_symlink(d.path() / "missing", d.path() / "dangling");

    const int fd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    directory_entries entries;
    EXPECT_FALSE(entries.read(fd));
    ::close(fd);
    entries.sort();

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
    test_support::temp_dir d("listing_test");
    const int count = 3000; // more than one buffer of long names would hold at small sizes
    for (int i = 0; i < count; ++i) {
        const auto name = "entry-with-a-fairly-long-name-" + std::to_string(i);
        ::close(::open((d.path() / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    const int fd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    directory_entries entries;
    EXPECT_FALSE(entries.read(fd));
    // A second read of the same descriptor starts over.
    directory_entries again;
    EXPECT_FALSE(again.read(fd));
    ::close(fd);
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(again.size(), static_cast<std::size_t>(count));
    entries.sort();
    for (std::size_t i = 1; i < entries.size(); ++i) {
        ASSERT_LT(entries.name(i - 1), entries.name(i));
    }
}

TEST(Listing, BuildListingStartsAfreshEachTime)
{
    test_support::temp_dir a("listing_test");
    test_support::temp_dir b("listing_test");
    std::ofstream(a.path() / "only-in-a") << "x";
    std::filesystem::create_directory(b.path() / "only-in-b");
    std::string page = web::files::take_page_buffer();
    for (const auto* d : {&a, &b, &a}) {
        const int fd = ::open(d->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(web::files::build_listing(fd, 0, page));
        ::close(fd);
        const std::string want = d == &a ? "<a href=\"only-in-a\">only-in-a</a>\n"
                                         : "<a href=\"only-in-b/\">only-in-b/</a>\n";
        EXPECT_EQ(page, std::string(head) + want + "</pre>\n");
        web::files::give_back_page_buffer(std::move(page));
        page = web::files::take_page_buffer();
        EXPECT_TRUE(page.empty());
    }
}

TEST(Listing, ReadFailureIsReported)
{
    char path[] = "/tmp/listing_file_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    directory_entries entries;
    EXPECT_EQ(entries.read(fd), std::errc::not_a_directory);
    std::string page = "left over";
    EXPECT_EQ(web::files::build_listing(fd, 0, page), std::errc::not_a_directory);
    ::close(fd);
}

} // namespace
