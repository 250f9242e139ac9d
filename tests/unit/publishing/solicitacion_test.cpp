#include "publishing/publishing.hpp"
#include "support/test_server.hpp"
#include "unit/publishing/publishing_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace publishing_test;

class Endpoints : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        box_ = new sandbox();
        server_ = new test_support::running_server(publishing_routes());
    }

    static void TearDownTestSuite()
    {
        delete server_;
        delete box_;
    }

    static inline sandbox* box_ = nullptr;
    static inline test_support::running_server* server_ = nullptr;
};

TEST_F(Endpoints, Replies)
{
    struct test_case {
        const char* name;
        std::string method;
        std::string target;
        std::string content_type;
        std::string body;
        int status;
    };

    const std::string form = "application/x-www-form-urlencoded";
    const std::string mp = multipart_type();
    const std::string big(10 * 1024 * 1024 + 1 - 7, 'x');
    const test_case cases[] = {
        {"POST without anything", "POST", "/crear", "", "", 303},
        {"query host", "POST", "/crear?host=x", "", "", 200},
        {"empty query host", "POST", "/crear?host=", "", "", 303},
        {"body before query", "POST", "/crear?host=x", form, "host=", 303},
        {"body host", "POST", "/crear?host=", form, "host=x", 200},
        {"form type any case, bad parameter", "POST", "/crear",
         "Application/X-WWW-Form-Urlencoded; x", "host=x", 200},
        {"query before multipart", "POST", "/crear?host=", mp,
         multipart_body({{"host", std::nullopt, "x"}}), 303},
        {"multipart host", "POST", "/crear", mp, multipart_body({{"host", std::nullopt, "x"}}),
         200},
        {"multipart host file does not count", "POST", "/crear", mp,
         multipart_body({{"host", "f.txt", "x"}}), 303},
        {"broken multipart contributes nothing", "POST", "/crear", mp,
         "--frontera\r\nContent-Disposition: form-data; name=host\r\n\r\nx\r\n", 303},
        {"plus is a space", "POST", "/crear", form, "host=+", 200},
        {"escaped name", "POST", "/crear", form, "hos%74=x", 200},
        {"bad escape dropped", "POST", "/crear", form, "host=%zz", 303},
        {"semicolon dropped", "POST", "/crear", form, "host=x;y", 303},
        {"field name is case-sensitive", "POST", "/crear", form, "Host=x", 303},
        {"other body type not read", "POST", "/crear", "text/plain", "host=x", 303},
        {"10 MiB body fits", "POST", "/crear", form, "host=x&" + big.substr(1), 200},
        {"over 10 MiB contributes nothing", "POST", "/crear", form, "host=x&" + big, 303},
        {"over 10 MiB, query still counts", "POST", "/crear?host=q", form, "host=x&" + big, 200},
        {"GET never looks", "GET", "/crear?host=", "", "", 200},
        {"lower-case post is another method", "post", "/crear", "", "", 200},
        {"PUT never looks", "PUT", "/crear", form, "host=", 200},
        {"eliminar GET", "GET", "/eliminar?host=x", "", "", 200},
        {"eliminar DELETE with body", "DELETE", "/eliminar", form, "host=x", 200},
        {"eliminar POST", "POST", "/eliminar", "", "", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::reply r = test_support::exchange(
            server_->port(), http_request(c.method, c.target, c.content_type, c.body));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.get("Location"), c.status == 303 ? "/" : "");
        EXPECT_EQ(r.get("Content-Length"), "0");
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.has("Content-Type"));
        EXPECT_TRUE(r.has("Date"));
    }
    EXPECT_FALSE(std::filesystem::exists(box_->uploads())) << "nothing is created";
}

TEST_F(Endpoints, HeadHasNoContentLength)
{
    for (const char* target : {"/crear", "/eliminar"}) {
        SCOPED_TRACE(target);
        test_support::reply r =
            test_support::exchange(server_->port(), http_request("HEAD", target, "", ""), true);
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.has("Content-Length"));
        EXPECT_FALSE(r.has("Content-Type"));
    }
}

TEST_F(Endpoints, CrearRemovesSpillFiles)
{
    const std::string content(33 * 1024 * 1024, 'c'); // over the file-memory budget
    test_support::reply r = test_support::exchange(
        server_->port(),
        http_request("POST", "/crear", multipart_type(),
                     multipart_body({{"f", "big.bin", content}, {"host", std::nullopt, "x"}})));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(becomes_empty(box_->tmp()));
}

} // namespace
