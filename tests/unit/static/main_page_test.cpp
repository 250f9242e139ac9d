// The main page handler, driven over loopback through the service's route table.

#include "site_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace static_tests;

const std::string page_path = "templates/interfaz_principal.html";

class main_page : public site {
protected:
    void SetUp() override
    {
        site::SetUp();
        write_file(page_path, page_);
    }

    const std::string page_ = labelled_100();
};

TEST_F(main_page, EveryOtherPathGetsThePage)
{
    struct test_case {
        const char* method;
        const char* target;
    };

    const std::vector<test_case> cases = {
        {"GET", "/"},      {"GET", "/x/y"},        {"GET", "/crear/"},
        {"GET", "/a..b"},  {"GET", "/INDEX.HTML"}, {"GET", "/favicon.ico"},
        {"POST", "/nada"}, {"PUT", "/"},           {"DELETE", "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto r = get(c.target, "Content-Length: 0\r\n", c.method);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.get("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.get("Content-Length"), "100");
        EXPECT_EQ(r.get("Last-Modified"), fixture_date);
        EXPECT_EQ(r.body, page_);
    }
}

TEST_F(main_page, HeadGetsTheHeadersOnly)
{
    const auto g = get("/");
    const auto h = get("/", "", "HEAD");
    EXPECT_EQ(h.status, 200);
    for (const char* name : {"Content-Type", "Content-Length", "Accept-Ranges", "Last-Modified"}) {
        EXPECT_EQ(h.get(name), g.get(name)) << name;
    }
    EXPECT_EQ(h.raw.substr(h.raw.size() - 4), "\r\n\r\n");
    EXPECT_TRUE(h.body.empty());
}

TEST_F(main_page, RedirectsAndRefusals)
{
    struct test_case {
        const char* target;
        int status;
        const char* location;
        const char* body;
    };

    const std::vector<test_case> cases = {
        {"/index.html", 301, "./", ""},
        {"/a/b/index.html?x=1", 301, "./?x=1", ""},
        {"/a/%2e%2e/b", 400, "", "invalid URL path\n"},
        {"/a/..%5Cb", 400, "", "invalid URL path\n"},
        {"/%2E%2E", 400, "", "invalid URL path\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.get("Location"), c.location);
        EXPECT_EQ(r.body, c.body);
        if (c.status == 400) {
            EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(main_page, Conditions)
{
    struct test_case {
        const char* name;
        const char* method;
        std::string fields;
        int status;
    };

    const std::string ims = std::string("If-Modified-Since: ") + fixture_date + "\r\n";
    const std::vector<test_case> cases = {
        {"if-modified-since equal", "GET", ims, 304},
        {"if-modified-since on POST", "POST", ims, 200},
        {"if-modified-since earlier", "GET", "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n",
         200},
        {"if-none-match star", "GET", "If-None-Match: *\r\n", 304},
        {"if-none-match star on POST", "POST", "If-None-Match: *\r\n", 412},
        {"if-none-match tag beats if-modified-since", "GET", "If-None-Match: \"t\"\r\n" + ims, 200},
        {"if-match tag", "GET", "If-Match: \"t\"\r\n", 412},
        {"if-match star", "GET", "If-Match: *\r\n", 200},
        {"if-unmodified-since earlier", "GET",
         "If-Unmodified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n", 412},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = get("/", c.fields + "Content-Length: 0\r\n", c.method);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 304) {
            EXPECT_EQ(r.get("Last-Modified"), fixture_date);
            EXPECT_FALSE(r.has("Content-Type"));
            EXPECT_FALSE(r.has("Content-Length"));
            EXPECT_TRUE(r.body.empty());
        }
        if (c.status == 412) {
            EXPECT_TRUE(r.body.empty());
        }
        if (c.status == 200) {
            EXPECT_EQ(r.body, page_);
        }
    }
}

TEST_F(main_page, SingleRanges)
{
    struct test_case {
        std::string fields;
        int status;
        const char* content_range;
        std::string body;
    };

    const std::vector<test_case> cases = {
        {"Range: bytes=0-9\r\n", 206, "bytes 0-9/100", page_.substr(0, 10)},
        {"Range: bytes=-10\r\n", 206, "bytes 90-99/100", page_.substr(90)},
        {"Range: bytes=90-200\r\n", 206, "bytes 90-99/100", page_.substr(90)},
        {"Range: bytes=0-,0-\r\n", 200, "", page_},
        {"Range: bytes=\r\n", 200, "", page_},
        {"Range: bytes=0-9\r\nIf-Range: \"tag\"\r\n", 200, "", page_},
        {"Range: bytes=0-9\r\nIf-Range: " + std::string(fixture_date) + "\r\n", 206,
         "bytes 0-9/100", page_.substr(0, 10)},
        {"Range: bytes=100-\r\n", 416, "bytes */100", "invalid range: failed to overlap\n"},
        {"Range: bytes=-0\r\n", 416, "bytes */100", "invalid range: failed to overlap\n"},
        {"Range: items=0-5\r\n", 416, "", "invalid range\n"},
        {"Range: bytes=5-2\r\n", 416, "", "invalid range\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        const auto r = get("/", c.fields);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.get("Content-Range"), c.content_range);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.get("Content-Length"), std::to_string(c.body.size()));
        if (c.status == 416) {
            EXPECT_FALSE(r.has("Last-Modified"));
            EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
        } else {
            EXPECT_EQ(r.get("Accept-Ranges"), "bytes");
        }
    }
}

TEST_F(main_page, SeveralRangesGoOutAsMultipart)
{
    const auto r = get("/", "Range: bytes=0-0,2-3,50-\r\n");
    ASSERT_EQ(r.status, 206);
    const std::string prefix = "multipart/byteranges; boundary=";
    const auto type = r.get("Content-Type");
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    const auto boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60U);
    EXPECT_EQ(r.get("Content-Length"), std::to_string(r.body.size()));

    const std::string part_type = "Content-Type: text/html; charset=utf-8\r\n\r\n";
    const std::string want =
        "--" + boundary + "\r\nContent-Range: bytes 0-0/100\r\n" + part_type + page_.substr(0, 1) +
        "\r\n--" + boundary + "\r\nContent-Range: bytes 2-3/100\r\n" + part_type +
        page_.substr(2, 2) + "\r\n--" + boundary + "\r\nContent-Range: bytes 50-99/100\r\n" +
        part_type + page_.substr(50) + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(r.body, want);

    const auto h = get("/", "Range: bytes=0-0,2-3,50-\r\n", "HEAD");
    EXPECT_EQ(h.status, 206);
    EXPECT_EQ(h.get("Content-Length"), std::to_string(want.size()));
    EXPECT_TRUE(h.body.empty());
}

// A page changed on disk after a reply went out is served new at once: rewritten in place or
// replaced by a rename (a new file under the old name), on the connection that got the old page
// and on another.
TEST_F(main_page, ReplacedPageIsServedAtOnce)
{
    const auto conn = connect();
    const auto ask_on = [&] {
        conn->send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        return conn->read_reply().body;
    };
    ASSERT_EQ(ask_on(), page_);
    write_file(page_path, "<p>rewritten</p>");
    EXPECT_EQ(ask_on(), "<p>rewritten</p>");
    EXPECT_EQ(get("/").body, "<p>rewritten</p>");

    write_file("templates/next.html", "<p>renamed</p>");
    fs::rename("templates/next.html", page_path);
    EXPECT_EQ(ask_on(), "<p>renamed</p>");
    EXPECT_EQ(get("/").body, "<p>renamed</p>");
}

TEST_F(main_page, EpochTimeSendsNoLastModified)
{
    set_mtime(page_path, 0);
    const auto r = get("/", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("Last-Modified"));
}

TEST_F(main_page, MissingPage)
{
    fs::remove(page_path);
    for (const char* target : {"/", "/x", "/index.htm"}) {
        SCOPED_TRACE(target);
        const auto r = get(target);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "404 page not found\n");
        EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
    }
}

// Out of descriptors, the page and the stored files still exist: the reply is 500, never the 404
// that examining the path would find (the page path runs on past no regular file, so only the
// shortage itself can decide). An open connection is used, since a new one needs a descriptor.
TEST_F(main_page, OutOfDescriptorsIsAnInternalError)
{
    write_file("uploads/h/a.txt", "a");
    write_file("uploads/d/index.html", "<p>index</p>");
    write_file("uploads/d/b.txt", "b");
    const auto conn = connect();
    const auto ask_on = [&](const std::string& target) {
        conn->send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
        return conn->read_reply();
    };
    // Every kind of reply once beforehand, and nothing looked at during the shortage: the
    // sanitizers need descriptors of their own the first time they check a type.
    ASSERT_EQ(ask_on("/").status, 200);
    ASSERT_EQ(ask_on("/uploads/h/none").status, 404);
    ASSERT_EQ(ask_on("/uploads/d/").status, 200);
    // A request that opens nothing: the handler before it has closed its files by its end.
    const auto settle = [&] { return ask_on("/eliminar").status == 200; };
    ASSERT_TRUE(settle());
    const std::vector<std::string> targets = {"/", "/x/y", "/uploads/h/a.txt", "/uploads/d/",
                                              "/uploads/d/ with its directory open"};
    std::vector<test_support::reply> replies;
    bool exhausted = false;
    {
        const descriptor_shortage shortage;
        exhausted = shortage.exhausted();
        for (std::size_t i = 0; i + 1 < targets.size(); ++i) {
            replies.push_back(ask_on(targets[i]));
        }
    }
    {
        // The directory opens with the one descriptor left; its index.html cannot, and no
        // listing may stand in for it.
        ASSERT_TRUE(settle());
        const descriptor_shortage shortage(1);
        exhausted = exhausted && shortage.exhausted();
        replies.push_back(ask_on("/uploads/d/"));
    }
    ASSERT_TRUE(exhausted);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i]);
        EXPECT_EQ(replies[i].status, 500);
        EXPECT_EQ(replies[i].body, "500 Internal Server Error\n");
    }
    EXPECT_EQ(ask_on("/").body, page_);
    EXPECT_EQ(ask_on("/uploads/d/").body, "<p>index</p>");
}

// The page file exists but the process may not read it. Root reads every file, so the request
// is made from a child process that has given up root.
TEST_F(main_page, UnreadablePage)
{
    ASSERT_EQ(::chmod(page_path.c_str(), 0), 0);
    ::chmod("templates", 0755);
    if (::geteuid() != 0) {
        const auto r = get("/");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "403 Forbidden\n");
        return;
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const auto r = get("/");
        ::_exit(r.status == 403 && r.body == "403 Forbidden\n" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A broken installation: the page path names a directory.
TEST_F(main_page, PagePathIsADirectory)
{
    fs::remove(page_path);
    fs::create_directories(page_path);
    write_file(page_path + "/b.txt", "b");
    write_file(page_path + "/a b", "a");

    auto r = get("/x/y");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.get("Location"), "y/");

    r = get("/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n"
                      "<pre>\n<a href=\"a%20b\">a b</a>\n<a href=\"b.txt\">b.txt</a>\n</pre>\n");

    write_file(page_path + "/index.html", "<p>index</p>");
    r = get("/x/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>index</p>");
}

} // namespace
