#include "publishing/publishing.hpp"
#include "support/test_server.hpp"
#include "unit/publishing/publishing_support.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace {

using namespace publishing_test;

const std::string ip(publishing::ipServidor);

std::tm sample_time()
{
    std::tm t{};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    return t;
}

TEST(Recibo, Document)
{
    EXPECT_EQ(publishing::receipt_document("demo", sample_time()),
              "{\"exito\":true,\"fecha\":\"2025-03-07 09:05:03\",\"host\":\"demo\",\"ip\":\"" + ip +
                  "\",\"url\":\"http://" + ip + "/\"}\n");
    EXPECT_EQ(publishing::receipt_document("", sample_time()).size(), 80 + 2 * ip.size());
}

TEST(Recibo, HostEscaping)
{
    struct test_case {
        const char* name;
        std::string host;
        std::string want;
    };

    const test_case cases[] = {
        {"empty", "", ""},
        {"html signs", "a<b>&c", "a\\u003cb\\u003e\\u0026c"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"other control bytes", std::string("\x00\x1b\x1f", 3), "\\u0000\\u001b\\u001f"},
        {"DEL and slash pass", "\x7f/", "\x7f/"},
        {"UTF-8 passes", "a\xC3\xB1il", "a\xC3\xB1il"},
        {"four-byte sequence", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"lone 0xFF",
         "a\xFF"
         "b",
         "a\\ufffdb"},
        {"encoded surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"overlong", "\xC0\xAF", "\\ufffd\\ufffd"},
        {"truncated sequence", "\xE2\x82", "\\ufffd\\ufffd"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
        {"neighbour of the separators", "\xE2\x80\xAA", "\xE2\x80\xAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string doc = publishing::receipt_document(c.host, sample_time());
        std::string want_piece = "\"host\":\"" + c.want + "\",\"ip\"";
        EXPECT_NE(doc.find(want_piece), std::string::npos) << doc;
        EXPECT_EQ(doc.size(), 80 + 2 * ip.size() + c.want.size());
    }
}

class ReciboReply : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new test_support::running_server(publishing_routes());
    }

    static void TearDownTestSuite() { delete server_; }

    static test_support::reply receipt(std::string_view host)
    {
        return test_support::exchange(server_->port(),
                                      http_request("POST", "/recibo", "text/plain", host));
    }

    static inline test_support::running_server* server_ = nullptr;
};

TEST_F(ReciboReply, ContentLengthUpTo2048Bytes)
{
    const std::size_t fixed = 80 + 2 * ip.size();
    test_support::reply r = receipt(std::string(2048 - fixed, 'h'));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get("Content-Type"), "application/json");
    EXPECT_EQ(r.get("Content-Length"), "2048");
    EXPECT_EQ(r.body.size(), 2048U);

    r = receipt(std::string(2049 - fixed, 'h'));
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.has("Content-Length"));
    EXPECT_EQ(r.get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body.size(), 2049U);
}

TEST_F(ReciboReply, LocalTimeOfTheProcessZone)
{
    const char* old = std::getenv("TZ");
    std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "<-03>3", 1); // three hours behind GMT, no summer time
    ::tzset();                   // as the program does once at start
    std::time_t before = std::time(nullptr);
    test_support::reply r = receipt("z");
    std::time_t after = std::time(nullptr);
    if (old != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    std::size_t at = r.body.find("\"fecha\":\"");
    ASSERT_NE(at, std::string::npos) << r.body;
    std::string fecha = r.body.substr(at + 9, 19);
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
        std::time_t local = t - 3 * 3600;
        std::tm tm{};
        ::gmtime_r(&local, &tm);
        char want[32];
        std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
        matched = matched || fecha == want;
    }
    EXPECT_TRUE(matched) << fecha;
}

} // namespace
