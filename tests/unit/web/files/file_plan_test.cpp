#include "unit/web/files/fixture_time.hpp"
#include "web/files/file_plan.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using web::files::body_source;
using web::files::file_plan;
using web::files::file_source;
using web::files::open_result;

using namespace fixture_time;

using field_list = std::vector<std::pair<std::string, std::string>>;

// The root holds a.txt ("hello"), page (HTML without a known extension), d/ with an index.html,
// and e/ without one.
class FilePlan : public testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/tmp/file_plan_test_XXXXXX";
        root_ = ::mkdtemp(path);
        write("a.txt", "hello");
        write("page", "<html><p>hi");
        write("d/index.html", "<p>index");
        fs::create_directory(root_ / "e");
        for (const char* p : {"d", "e"}) {
            stamp(root_ / p);
        }
    }

    void TearDown() override { fs::remove_all(root_); }

    void write(const char* rel, std::string_view content)
    {
        const auto p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        stamp(p);
    }

    static void stamp(const fs::path& p)
    {
        const timespec times[2] = {{file_time, 0}, {file_time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
    }

    // Plans as the server does: opens what each plan asks for and plans again. `opened` gets the
    // paths asked for, relative to the root.
    file_plan plan(const char* method, std::string_view path, const field_list& list,
                   const file_source& source, std::vector<std::string>& opened,
                   std::string_view query = {})
    {
        web::http::header_map fields;
        for (const auto& [name, value] : list) {
            fields.add(name, value);
        }
        const web::files::file_request request{method, fields, query, path};
        auto p = web::files::plan_file_reply(request, source, {});
        while (p.open && opened.size() < files_.size()) {
            const std::string name(p.open->path());
            opened.push_back(fs::path(name).lexically_relative(root_).string());
            files_.at(opened.size() - 1) = web::files::open_for_reply(name);
            views_.at(opened.size() - 1) = &files_.at(opened.size() - 1);
            p = web::files::plan_file_reply(request, source,
                                            std::span(views_).first(opened.size()));
        }
        return p;
    }

    const std::string& root() const { return root_.native(); }

    fs::path root_;
    std::array<open_result, 2> files_;
    std::array<const open_result*, 2> views_{};
};

TEST_F(FilePlan, Replies)
{
    using b = body_source;
    // A value of nullopt: the field is absent.
    using want_fields = std::vector<std::pair<std::string, std::optional<std::string>>>;
    constexpr std::optional<std::string> absent;
    const std::string text = "text/plain; charset=utf-8";
    const std::string html = "text/html; charset=utf-8";

    struct test_case {
        const char* name;
        const char* method;
        std::string path;
        field_list fields;
        std::vector<std::string> opened;
        int status;
        body_source body;
        want_fields want;
        std::string message = {};
    };

    const std::vector<test_case> cases = {
        {"file",
         "GET",
         "/a.txt",
         {},
         {"a.txt"},
         200,
         b::file,
         {{"Last-Modified", same},
          {"Content-Type", text},
          {"Accept-Ranges", "bytes"},
          {"Content-Length", "5"}}},
        {"head of a file",
         "HEAD",
         "/a.txt",
         {},
         {"a.txt"},
         200,
         b::none,
         {{"Content-Length", "5"}}},
        {"type sniffed", "GET", "/page", {}, {"page"}, 200, b::file, {{"Content-Type", html}}},
        {"not modified",
         "GET",
         "/a.txt",
         {{"If-Modified-Since", same}},
         {"a.txt"},
         304,
         b::none,
         {{"Last-Modified", same}, {"Content-Type", absent}}},
        {"precondition failed",
         "GET",
         "/a.txt",
         {{"If-Unmodified-Since", earlier}},
         {"a.txt"},
         412,
         b::none,
         {{"Last-Modified", same}}},
        {"one range",
         "GET",
         "/a.txt",
         {{"Range", "bytes=1-2"}},
         {"a.txt"},
         206,
         b::file,
         {{"Content-Range", "bytes 1-2/5"}, {"Content-Length", "2"}, {"Content-Type", text}}},
        {"range ignored after If-Range",
         "GET",
         "/a.txt",
         {{"Range", "bytes=1-2"}, {"If-Range", earlier}},
         {"a.txt"},
         200,
         b::file,
         {{"Content-Length", "5"}}},
        {"head of several ranges",
         "HEAD",
         "/a.txt",
         {{"Range", "bytes=0-0,2-3"}},
         {"a.txt"},
         206,
         b::none,
         {}},
        {"no overlap",
         "GET",
         "/a.txt",
         {{"Range", "bytes=9-"}},
         {"a.txt"},
         416,
         b::message,
         {{"Content-Range", "bytes */5"}, {"Last-Modified", absent}},
         "invalid range: failed to overlap"},
        {"invalid range",
         "GET",
         "/a.txt",
         {{"Range", "pages=1"}},
         {"a.txt"},
         416,
         b::message,
         {{"Last-Modified", absent}},
         "invalid range"},
        {"missing", "GET", "/none", {}, {"none"}, 404, b::message, {}, "404 page not found"},
        {"unsafe element", "GET", "/a\\b", {}, {}, 404, b::message, {}, "404 page not found"},
        {"index.html asked for by name",
         "GET",
         "/d/index.html",
         {},
         {},
         301,
         b::none,
         {{"Location", "./"}}},
        {"cleaned before opening", "GET", "/x/../a.txt", {}, {"a.txt"}, 200, b::file, {}},
        {"directory without its slash", "GET", "/d", {}, {"d"}, 301, b::none, {{"Location", "d/"}}},
        {"file with a slash",
         "GET",
         "/a.txt/",
         {},
         {"a.txt"},
         301,
         b::none,
         {{"Location", "../a.txt"}}},
        {"index in place of its directory",
         "GET",
         "/d/",
         {},
         {"d", "d/index.html"},
         200,
         b::file,
         {{"Content-Type", html}, {"Content-Length", "8"}}},
        {"listing",
         "GET",
         "/e/",
         {},
         {"e", "e/index.html"},
         200,
         b::listing,
         {{"Last-Modified", same}}},
        {"listing not modified",
         "GET",
         "/e/",
         {{"If-Modified-Since", same}},
         {"e", "e/index.html"},
         304,
         b::none,
         {{"Last-Modified", same}}},
    };

    const file_source tree{file_source::kind::tree, root()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> opened;
        const auto p = plan(c.method, c.path, c.fields, tree, opened);
        EXPECT_FALSE(p.open);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.body, c.body);
        EXPECT_EQ(p.message, c.message);
        for (const auto& [name, value] : c.want) {
            const auto got = p.fields.get(name);
            EXPECT_EQ(got ? std::optional<std::string>(*got) : absent, value) << name;
        }
    }
}

TEST_F(FilePlan, ErrorsAndNotModifiedDropWhatTheyCannotCarry)
{
    const file_source tree{file_source::kind::tree, root()};
    const auto drops = [](const file_plan& p, std::string_view name) {
        return std::find(p.dropped.begin(), p.dropped.end(), name) != p.dropped.end();
    };
    std::vector<std::string> opened;
    const auto missing = plan("GET", "/none", {}, tree, opened);
    for (const auto* name : {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
        EXPECT_TRUE(drops(missing, name)) << name;
    }
    opened.clear();
    const auto same_time = plan("GET", "/a.txt", {{"If-Modified-Since", same}}, tree, opened);
    for (const auto* name : {"Content-Type", "Content-Length", "Content-Encoding"}) {
        EXPECT_TRUE(drops(same_time, name)) << name;
    }
    EXPECT_FALSE(drops(same_time, "Last-Modified"));
}

TEST_F(FilePlan, RedirectsKeepTheQuery)
{
    const file_source tree{file_source::kind::tree, root()};
    std::vector<std::string> opened;
    const auto p = plan("GET", "/d", {}, tree, opened, "x=1&y");
    EXPECT_EQ(p.fields.get("Location"), "d/?x=1&y");
}

TEST_F(FilePlan, SeveralRangesAreOneMultipartBody)
{
    const file_source tree{file_source::kind::tree, root()};
    std::vector<std::string> opened;
    const auto p = plan("GET", "/a.txt", {{"Range", "bytes=0-0,2-3"}}, tree, opened);
    ASSERT_EQ(p.body, body_source::multipart);
    ASSERT_TRUE(p.multipart);
    const auto& body = *p.multipart;
    EXPECT_EQ(p.fields.get("Content-Type"), body.content_type());
    ASSERT_EQ(body.part_count(), 2U);
    EXPECT_EQ(body.range(1), (web::files::byte_range{2, 2}));
    EXPECT_NE(body.part_head(1).find("Content-Range: bytes 2-3/5\r\n"), std::string::npos);
    EXPECT_EQ(p.fields.get("Content-Length"), std::to_string(body.content_length()));
}

TEST_F(FilePlan, OneFileForEveryPath)
{
    const std::string file = (root_ / "a.txt").string();
    const file_source one{file_source::kind::one_file, file};

    struct test_case {
        std::string path;
        std::vector<std::string> opened;
        int status;
        std::string_view message = {};
    };

    const std::vector<test_case> cases = {
        {"/", {"a.txt"}, 200},
        {"/x/y/", {"a.txt"}, 200},
        {"/index.html", {}, 301},
        {"/x/../y", {}, 400, "invalid URL path"},
        {"/x\\..", {}, 400, "invalid URL path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> opened;
        const auto p = plan("GET", c.path, {}, one, opened);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.message, c.message);
    }
}

TEST_F(FilePlan, TreeRootThatIsAFile)
{
    const std::string file = (root_ / "a.txt").string();
    const file_source tree{file_source::kind::tree, file};
    std::vector<std::string> opened;
    const auto p = plan("GET", "/", {}, tree, opened);
    EXPECT_EQ(p.status, 500);
    EXPECT_EQ(p.message, "http: attempting to traverse a non-directory");
}

// The plan reads what opening gave, so failures need no file system that fails.
TEST_F(FilePlan, IndexThatFailsToOpen)
{
    const web::http::header_map fields;
    const web::files::file_request request{"GET", fields, "", "/e/"};
    const file_source tree{file_source::kind::tree, root()};
    std::array<open_result, 2> opened;
    opened[0] = web::files::open_for_reply((root_ / "e").string());

    struct test_case {
        int error;
        int status;
        body_source body;
    };

    // Short of descriptors, nobody knows whether an index would have stood in: 500, never a
    // listing; a missing index is the listing.
    for (const auto& c : {test_case{EMFILE, 500, body_source::message},
                          test_case{ENOENT, 200, body_source::listing}}) {
        SCOPED_TRACE(c.error);
        opened[1].first.error = c.error;
        opened[1].second = web::files::classify_open_failure(c.error, "/none/index.html", true);
        const std::array<const open_result*, 2> views{&opened[0], &opened[1]};
        const auto p = web::files::plan_file_reply(request, tree, views);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.body, c.body);
    }
}

} // namespace
