#include "web/http/escape.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace web::http {
namespace {

TEST(Escape, PathKeepsExactlyItsSetOfBytes)
{
    const std::string kept =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~$&+,/:;=@";
    for (int b = 0; b < 256; ++b) {
        const std::string in(1, static_cast<char>(b));
        const bool keep = kept.find(static_cast<char>(b)) != std::string::npos;
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        EXPECT_EQ(escape_path(in), keep ? in : std::string(hex)) << b;
        EXPECT_EQ(unescape_path(escape_path(in)), in) << b;
    }
    EXPECT_EQ(escape_path("/a b/ñ?#%!'()*"), "/a%20b/%C3%B1%3F%23%25%21%27%28%29%2A");
}

TEST(Escape, Unescape)
{
    struct {
        std::string in;
        std::optional<std::string> path, query;
    } cases[] = {
        {"", "", ""},
        {"a+b", "a+b", "a b"},
        {"%41%2f%2F%c3%B1", "A//\xc3\xb1", "A//\xc3\xb1"},
        {"%00", std::string(1, '\0'), std::string(1, '\0')},
        {"%", std::nullopt, std::nullopt},
        {"%4", std::nullopt, std::nullopt},
        {"a%4g", std::nullopt, std::nullopt},
        {"%%41", std::nullopt, std::nullopt},
        {"100%", std::nullopt, std::nullopt},
    };

    for (const auto& c : cases) {
        EXPECT_EQ(unescape_path(c.in), c.path) << c.in;
        EXPECT_EQ(unescape_query_component(c.in), c.query) << c.in;
        std::string into = "left over";
        EXPECT_EQ(unescape_query_component(c.in, into), c.query.has_value()) << c.in;
        if (c.query) {
            EXPECT_EQ(into, *c.query) << c.in;
        }
    }
}

TEST(Escape, ValidPathEscaping)
{
    for (std::string ok : {"", "/a/b", "/!$&'()*+,;=:@[]", "/%41%2F", "/-_.~"}) {
        EXPECT_TRUE(valid_path_escaping(ok)) << ok;
    }
    for (std::string bad : {"/a b", "/a#b", "/a?b", "/\xc3\xb1", "/%", "/%4", "/%zz", "/a\"", "/<>",
                            "/{}", "/a|b", "/a\\b", "/^`"}) {
        EXPECT_FALSE(valid_path_escaping(bad)) << bad;
    }
}

TEST(Escape, Html)
{
    EXPECT_EQ(html_escape(""), "");
    EXPECT_EQ(html_escape("/a?b=1&c=\"<x>'"), "/a?b=1&amp;c=&#34;&lt;x&gt;&#39;");
    EXPECT_EQ(html_escape("ñ plain"), "ñ plain");
}

TEST(Escape, PercentEncodeKeepsTheGivenSet)
{
    using chars::byte_class;
    EXPECT_EQ(percent_encode("/a b/\xc3\xb1\x7f\x80\xff", byte_class::ascii),
              "/a b/%C3%B1\x7f%80%FF");
    EXPECT_EQ(percent_encode("", byte_class::ascii), "");
    EXPECT_EQ(percent_encode("a\r\nb \x7f\xc3", byte_class::not_ctl), "a%0D%0Ab %7F\xc3");
    std::string out = "x";
    append_percent_encoded(out, "a/b c", byte_class::path_keep);
    EXPECT_EQ(out, "xa/b%20c");
}

} // namespace
} // namespace web::http
