// Browsing the uploads tree, driven over loopback through the service's route table.

#include "site_fixture.hpp"
#include "web/form/memory_pool.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace static_tests;

constexpr std::string_view listing_head =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";

std::string listing(std::string_view lines)
{
    return std::string(listing_head) + std::string(lines) + "</pre>\n";
}

class uploads : public site {
protected:
    void SetUp() override
    {
        site::SetUp();
        write_file("uploads/h1/a.txt", "contenido de a\n");
        write_file("uploads/h1/datos", std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
        write_file("uploads/a b/f", "f");
        write_file("uploads/x", "x at the root\n");
        write_file("uploads/a/b", "b in a\n");
        write_file("uploads/conindex/index.html", "<p>index</p>");
        write_file("uploads/conindex/otro.txt", "otro");
        write_file("uploads/h1/c\r\nX-Injected: 1", "crlf");
    }
};

TEST_F(uploads, NothingPublishedYet)
{
    fs::remove_all("uploads");
    for (const char* target : {"/uploads/", "/uploads/h1/a.txt", "/uploads/h1/"}) {
        SCOPED_TRACE(target);
        const auto r = get(target);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "404 page not found\n");
    }
}

TEST_F(uploads, Files)
{
    struct test_case {
        const char* method;
        const char* target;
        const char* type;
        const char* body;
    };

    const std::vector<test_case> cases = {
        {"GET", "/uploads/h1/a.txt", "text/plain; charset=utf-8", "contenido de a\n"},
        {"POST", "/uploads/h1/a.txt", "text/plain; charset=utf-8", "contenido de a\n"},
        {"PUT", "/uploads/h1/a.txt", "text/plain; charset=utf-8", "contenido de a\n"},
        {"GET", "/uploads/h1/datos", "image/png", "\x89PNG\r\n\x1A\nrest"},
        {"GET", "/uploads/%2e%2e/x", "text/plain; charset=utf-8", "x at the root\n"},
        {"GET", "/uploads/h1/%2e%2e/%2e%2e/%2e%2e/x", "text/plain; charset=utf-8",
         "x at the root\n"},
        {"GET", "/uploads/a%2Fb", "text/plain; charset=utf-8", "b in a\n"},
        {"GET", "/uploads/conindex/", "text/html; charset=utf-8", "<p>index</p>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto r = get(c.target, "Content-Length: 0\r\n", c.method);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.get("Content-Type"), c.type);
        EXPECT_EQ(r.get("Last-Modified"), fixture_date);
        EXPECT_EQ(r.get("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.body, c.body);
    }
    const auto h = get("/uploads/h1/a.txt", "", "HEAD");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.get("Content-Length"), "15");
    EXPECT_TRUE(h.body.empty());

    const auto ranged = get("/uploads/h1/a.txt", "Range: bytes=-2\r\n");
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, "a\n");
}

TEST_F(uploads, RedirectsAndRefusals)
{
    struct test_case {
        std::string target;
        int status;
        const char* location;
        const char* body;
    };

    const std::vector<test_case> cases = {
        {"/uploads/h1", 301, "h1/", ""},
        {"/uploads/h1?x=1", 301, "h1/?x=1", ""},
        {"/uploads/a%20b", 301, "a b/", ""},
        {"/uploads/h1/a.txt/", 301, "../a.txt", ""},
        {"/uploads/h1/index.html", 301, "./", ""},
        {"/uploads/nada/index.html", 301, "./", ""},
        {"/uploads/h1/c%0D%0AX-Injected:%201/", 301, "../c%0D%0AX-Injected: 1", ""},
        {"/uploads/h1/a.txt/x", 404, "", "404 page not found\n"},
        {"/uploads/h1/nada", 404, "", "404 page not found\n"},
        {"/uploads/a%5Cb", 404, "", "404 page not found\n"},
        {"/uploads/h1/a%5C..%5C..%5Cx", 404, "", "404 page not found\n"},
        {"/uploads/CON", 404, "", "404 page not found\n"},
        {"/uploads/h1/com1", 404, "", "404 page not found\n"},
        {"/uploads/h1/a:b", 404, "", "404 page not found\n"},
        {"/upload%73/h1/", 404, "", "404 page not found\n"},
        {"/uploads/h1/" + std::string(300, 'n'), 404, "", "404 page not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.get("Location"), c.location);
        EXPECT_FALSE(r.has("X-Injected"));
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(uploads, NulInAPathElement)
{
    const auto r = get("/uploads/h1/a.txt%00.png");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(uploads, Listings)
{
    fs::create_directories("uploads/lista/sub");
    for (const char* name : {"b.txt", "A.txt", ".oculto", "a b#c.txt", "x&y.txt", "q\"'<>.txt",
                             "r:s", "caf\xC3\xA9"}) {
        write_file(fs::path("uploads/lista") / name, "x");
    }

    struct test_case {
        const char* target;
        std::string body;
    };

    const std::vector<test_case> cases = {
        {"/uploads/", listing("<a href=\"a/\">a/</a>\n"
                              "<a href=\"a%20b/\">a b/</a>\n"
                              "<a href=\"conindex/\">conindex/</a>\n"
                              "<a href=\"h1/\">h1/</a>\n"
                              "<a href=\"lista/\">lista/</a>\n"
                              "<a href=\"x\">x</a>\n")},
        {"/uploads/lista/", listing("<a href=\".oculto\">.oculto</a>\n"
                                    "<a href=\"A.txt\">A.txt</a>\n"
                                    "<a href=\"a%20b%23c.txt\">a b#c.txt</a>\n"
                                    "<a href=\"b.txt\">b.txt</a>\n"
                                    "<a href=\"caf%C3%A9\">caf\xC3\xA9</a>\n"
                                    "<a href=\"q%22%27%3C%3E.txt\">q&#34;&#39;&lt;&gt;.txt</a>\n"
                                    "<a href=\"./r:s\">r:s</a>\n"
                                    "<a href=\"sub/\">sub/</a>\n"
                                    "<a href=\"x&y.txt\">x&amp;y.txt</a>\n")},
        {"/uploads/lista/sub/", listing("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto r = get(c.target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.get("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(r.has("Last-Modified"));
        EXPECT_FALSE(r.has("Accept-Ranges"));
        EXPECT_EQ(r.body, c.body);
        const auto h = get(c.target, "", "HEAD");
        EXPECT_EQ(h.status, 200);
        EXPECT_TRUE(h.body.empty());
    }
}

TEST_F(uploads, LargeListingIsComplete)
{
    fs::create_directories("uploads/many");
    std::string lines;
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%05d.txt", i);
        std::ofstream(fs::path("uploads/many") / name);
        lines += std::string("<a href=\"") + name + "\">" + name + "</a>\n";
    }
    const auto r = get("/uploads/many/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, listing(lines));
}

// Memory taken from the process's budget while it lives, so that the server finds it in use.
class budget_taken {
public:
    explicit budget_taken(std::int64_t bytes) : bytes_(bytes)
    {
        if (!web::form::memory_pool::process().take(bytes_)) {
            ADD_FAILURE() << "the budget has no " << bytes_ << " bytes to take";
            bytes_ = 0;
        }
    }

    ~budget_taken() { release(); }

    budget_taken(const budget_taken&) = delete;
    budget_taken& operator=(const budget_taken&) = delete;

    void release() { web::form::memory_pool::process().give(std::exchange(bytes_, 0)); }

private:
    std::int64_t bytes_;
};

// $TMPDIR set to `value` while it lives.
class temp_directory_set {
public:
    explicit temp_directory_set(const std::string& value)
    {
        if (const char* old = std::getenv("TMPDIR")) {
            old_ = old;
        }
        ::setenv("TMPDIR", value.c_str(), 1);
    }

    ~temp_directory_set()
    {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    temp_directory_set(const temp_directory_set&) = delete;
    temp_directory_set& operator=(const temp_directory_set&) = delete;

private:
    std::optional<std::string> old_;
};

// Waits until no request holds any of the budget: a server's request lets go of its share a
// moment after its last byte went out.
bool budget_unused()
{
    const auto& pool = web::form::memory_pool::process();
    for (int i = 0; i < 200 && pool.in_use() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pool.in_use() == 0;
}

// Every byte of a reply but its Date field.
std::string without_date(std::string raw)
{
    const auto at = raw.find("\r\nDate: ");
    if (at != std::string::npos) {
        raw.erase(at, raw.find("\r\n", at + 2) - at);
    }
    return raw;
}

// A page that the memory budget will not hold goes out from a temporary file, or is held in
// memory after all when no such file can be made, or waits for memory when neither can take it:
// the same bytes on the wire every time.
TEST_F(uploads, ListingIsTheSameWhereverItsPageIsHeld)
{
    fs::create_directories("uploads/big");
    for (int i = 0; i < 6000; ++i) {
        const std::string name =
            "a-long-enough-entry-name-" + std::to_string(i) + (i % 7 == 0 ? "&" : "");
        std::ofstream(fs::path("uploads/big") / name);
    }
    fs::create_directories("tmp");
    const temp_directory_set tmp(fs::absolute("tmp").string());
    const std::string request = "GET /uploads/big/ HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string head_request = "HEAD /uploads/big/ HTTP/1.1\r\nHost: t\r\n\r\n";
    const auto idle = ask(request);
    const auto idle_head = ask(head_request, true);
    ASSERT_EQ(idle.status, 200);
    ASSERT_GT(idle.body.size(), std::size_t{400000});
    EXPECT_NE(idle.get("Transfer-Encoding"), "");

    const auto& pool = web::form::memory_pool::process();
    const std::int64_t ceiling = pool.ceiling();
    ASSERT_TRUE(budget_unused());
    {
        // Beyond the part that pages may fill: the page goes to a file.
        const budget_taken most(ceiling / 2);
        EXPECT_EQ(without_date(ask(request).raw), without_date(idle.raw));
        EXPECT_EQ(without_date(ask(head_request, true).raw), without_date(idle_head.raw));
        // No file to be had: memory after all.
        const temp_directory_set missing(fs::absolute("missing").string());
        EXPECT_EQ(without_date(ask(request).raw), without_date(idle.raw));
    }
    ASSERT_TRUE(budget_unused());
    {
        // Nothing left at all, and no file: the listing waits until memory comes free.
        const temp_directory_set missing(fs::absolute("missing").string());
        budget_taken all(ceiling - pool.reserve());
        auto reply = std::async(std::launch::async, [&] { return ask(request); });
        EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        all.release();
        EXPECT_EQ(without_date(reply.get().raw), without_date(idle.raw));
    }
    EXPECT_TRUE(budget_unused()); // each request gave back what it took
}

TEST_F(uploads, ListingConditions)
{
    set_mtime("uploads/h1", fixture_time);
    const std::string ims = std::string("If-Modified-Since: ") + fixture_date + "\r\n";

    auto r = get("/uploads/h1/", ims);
    EXPECT_EQ(r.status, 304);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(get("/uploads/h1/", ims, "POST").status, 200);
    // Only If-Modified-Since counts for a listing.
    EXPECT_EQ(get("/uploads/h1/", "If-None-Match: *\r\nRange: bytes=0-1\r\n").status, 200);

    // A new file changes the directory's time, and the next such request gets the new listing.
    write_file("uploads/h1/nuevo.txt", "n");
    set_mtime("uploads/h1", fixture_time + 5);
    r = get("/uploads/h1/", ims);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<a href=\"nuevo.txt\">nuevo.txt</a>"), std::string::npos);
}

TEST_F(uploads, PublishedFilesComeBackByteForByte)
{
    // Bytes that trip careless code: CR LF, NUL, a boundary-like line, every byte value.
    std::string content = "line\r\n--frontera\r\n";
    content.push_back('\0');
    for (int round = 0; round < 300; ++round) {
        for (int b = 0; b < 256; ++b) {
            content.push_back(static_cast<char>((b * 7 + round) & 0xFF));
        }
    }

    struct test_case {
        std::string host;
        std::string file_name;
        std::string url;
    };

    const std::vector<test_case> cases = {
        {"h9", "datos.bin", "/uploads/h9/datos.bin"},
        {"h9", "con espacio #1.bin", "/uploads/h9/con%20espacio%20%231.bin"},
        {"", "en la raiz.bin", "/uploads/en%20la%20raiz.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string boundary = "XyZzY0123456789";
        const std::string body =
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"host\"\r\n\r\n" + c.host +
            "\r\n--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"contenido\"; "
            "filename=\"" +
            c.file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
            "\r\n--" + boundary + "--\r\n";
        const auto posted = ask(
            "POST /publicar HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
            "boundary=" +
            boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        ASSERT_EQ(posted.status, 200) << posted.body;

        const auto r = get(c.url);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.get("Content-Length"), std::to_string(content.size()));
        EXPECT_TRUE(r.body == content) << "fetched bytes differ from the published ones";

        const auto dir = c.url.substr(0, c.url.rfind('/') + 1);
        const auto listed = get(dir);
        EXPECT_NE(listed.body.find("\">" + c.file_name + "</a>"), std::string::npos);
    }
}

// Large files leave in full segments only; the next reply on the same connection must not wait
// behind them, and no byte may go missing at the seams of the sendfile calls.
TEST_F(uploads, LargeFilesThenASmallOneOnOneConnection)
{
    std::string large(std::size_t{9} << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>((i * 131) ^ (i >> 12));
    }
    write_file("uploads/h1/grande.bin", large);
    const std::size_t range_first = 17;
    const std::size_t range_length = large.size() - 100;
    auto c = connect();
    c->send("GET /uploads/h1/grande.bin HTTP/1.1\r\nHost: t\r\n\r\n"
            "GET /uploads/h1/grande.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=" +
            std::to_string(range_first) + "-" + std::to_string(range_first + range_length - 1) +
            "\r\n\r\n"
            "GET /uploads/h1/a.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto whole = c->read_reply();
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == large) << "the whole file differs";
    const auto part = c->read_reply();
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == large.substr(range_first, range_length)) << "the range differs";
    const auto small = c->read_reply();
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "contenido de a\n");
}

TEST_F(uploads, RootIsARegularFile)
{
    fs::remove_all("uploads");
    write_file("uploads", "not a directory");
    auto r = get("/uploads/");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "http: attempting to traverse a non-directory\n");
    EXPECT_FALSE(r.has("Last-Modified"));
    r = get("/uploads/h1/a.txt");
    EXPECT_EQ(r.status, 404);
}

} // namespace
