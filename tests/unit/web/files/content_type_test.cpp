#include "web/files/content_type.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using web::files::content_type_table;

TEST(ContentType, BuiltInRowsAndLookup)
{
    const content_type_table t;

    struct test_case {
        const char* name;
        std::optional<std::string_view> want;
    };

    const std::vector<test_case> cases = {
        {"interfaz_principal.html", "text/html; charset=utf-8"},
        {"INDEX.HTML", "text/html; charset=utf-8"},
        {"a.Js", "text/javascript; charset=utf-8"},
        {"photo.tar.jpg", "image/jpeg"},
        {"x.wasm", "application/wasm"},
        {"README", std::nullopt},
        {"a.txt", std::nullopt},
        {"trailing.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t.lookup(c.name), c.want);
    }
}

TEST(ContentType, ExtendedFromRegister)
{
    content_type_table t;
    t.extend_from_text("# comment line\n"
                       "text/plain\t\ttxt text   # trailing comment\n"
                       "text/plain js\n"
                       "application/x-special  SPC\r\n"
                       "image/png png PNG\n"
                       "bad type       bad\n"
                       "application/json\n"
                       "text/x-c;charset=utf-8 c\n"
                       "application/pdf pdf\n"
                       "nonsense/ nonsense\n");

    struct test_case {
        const char* name;
        std::optional<std::string_view> want;
    };

    const std::vector<test_case> cases = {
        {"a.txt", "text/plain; charset=utf-8"},
        {"a.TEXT", "text/plain; charset=utf-8"},
        {"a.js", "text/javascript; charset=utf-8"}, // plain text for scripts is ignored
        {"a.SPC", "application/x-special"},         // exact case first
        {"a.spc", std::nullopt},                    // lowered lookup is one way only
        {"a.pdf", "application/pdf"},               // a registered row replaces the built-in
        {"a.bad", std::nullopt},                    // "bad" alone is not a media type
        {"a.type", std::nullopt},
        {"a.c", "text/x-c;charset=utf-8"}, // charset present: nothing added
        {"a.nonsense", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t.lookup(c.name), c.want);
    }
}

TEST(ContentType, FileAndMissingFile)
{
    char path[] = "/tmp/mime_types_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(path) << "text/markdown md markdown\napplication/javascript js\n";

    content_type_table t;
    t.extend_from_file(path);
    ::unlink(path);
    EXPECT_EQ(t.lookup("r.md"), "text/markdown; charset=utf-8");
    EXPECT_EQ(t.lookup("r.js"), "application/javascript");

    content_type_table missing;
    missing.extend_from_file("/nonexistent/mime.types");
    EXPECT_EQ(missing.lookup("r.html"), "text/html; charset=utf-8");
    EXPECT_EQ(missing.lookup("r.md"), std::nullopt);
}

TEST(ContentType, MediaTypeGrammar)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"text/plain", true},
        {"text/plain; charset=utf-8", true},
        {"text/plain ;charset=\"a\\\"b\"", true},
        {"a/b;;", true},
        {"text", false},
        {"text/", false},
        {"/plain", false},
        {"text/plain; charset", false},
        {"text/plain; charset=", false},
        {"text/plain; charset=\"x", false},
        {"text/pl ain", false},
        {"te(xt/plain", false},
    };
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(web::files::valid_media_type(value), want);
    }
}

} // namespace
