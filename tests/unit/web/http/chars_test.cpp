#include "web/http/chars.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace web::http::chars {
namespace {

// Every byte of a class spelled out: a byte that slips into or out of a set changes what the
// parsers accept without any other test noticing.
TEST(Chars, ClassesHoldExactlyTheirBytes)
{
    const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string high;
    for (int b = 0x80; b < 0x100; ++b) {
        high.push_back(static_cast<char>(b));
    }
    std::string printable; // SP and VCHAR
    for (int b = 0x20; b < 0x7F; ++b) {
        printable.push_back(static_cast<char>(b));
    }
    std::string low;
    for (int b = 0; b < 0x80; ++b) {
        low.push_back(static_cast<char>(b));
    }

    struct {
        const char* name;
        byte_class k;
        std::string members;
    } cases[] = {
        {"token", byte_class::token, alnum + "!#$%&'*+-.^_`|~"},
        {"mime_token", byte_class::mime_token, alnum + "!#$%&'*+-.^_`|~{}"},
        {"path_keep", byte_class::path_keep, alnum + "-_.~$&+,/:;=@"},
        {"path_extra", byte_class::path_extra, "!$&'()*+,;=:@[]%"},
        {"host_byte", byte_class::host_byte, alnum + "!$%&'()*+,-.:;=[]_~"},
        {"authority", byte_class::authority, alnum + "-_.~!$&'()*+,;=:[]<>\"%" + high},
        {"scheme", byte_class::scheme, alnum + "+-."},
        {"ascii", byte_class::ascii, low},
        {"not_ctl", byte_class::not_ctl, printable + high},
        {"value_byte", byte_class::value_byte, "\t" + printable + high},
        {"ows", byte_class::ows, " \t"},
        {"ows_crlf", byte_class::ows_crlf, " \t\r\n"},
        {"html_space", byte_class::html_space, " \t\n\f\r"},
        {"ascii_space", byte_class::ascii_space, " \t\n\v\f\r"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int b = 0; b < 0x100; ++b) {
            const char ch = static_cast<char>(b);
            EXPECT_EQ(is(ch, c.k), c.members.find(ch) != std::string::npos) << "byte " << b;
        }
    }
    EXPECT_TRUE(is('[', byte_class::path_keep | byte_class::path_extra));
    EXPECT_FALSE(is('#', byte_class::path_keep | byte_class::path_extra));
}

TEST(Chars, CaseAndHex)
{
    EXPECT_EQ(to_lower("Content-TYPE \xC3\x89@[`{"), "content-type \xC3\x89@[`{");
    EXPECT_TRUE(equal_fold("Keep-Alive", "keep-ALIVE"));
    EXPECT_FALSE(equal_fold("keep-alive", "keep-aliv"));
    EXPECT_FALSE(equal_fold("@", "`")); // 0x40 and 0x60 differ by the case bit but are no letters
    EXPECT_FALSE(equal_fold("\xC9", "\xE9"));
    const std::string_view digits = "0123456789abcdefABCDEF";
    for (int b = 0; b < 0x100; ++b) {
        const char ch = static_cast<char>(b);
        const auto at = digits.find(ch);
        const int want =
            at == std::string_view::npos ? -1 : static_cast<int>(at < 16 ? at : at - 6);
        EXPECT_EQ(hex_value(ch), want) << "byte " << b;
    }
}

TEST(Chars, TrimTakesOnlyItsSet)
{
    struct {
        std::string_view in;
        byte_class set;
        std::string_view want, want_front;
    } cases[] = {
        {"", byte_class::ows, "", ""},
        {" \t ", byte_class::ows, "", ""},
        {" \ta b\t ", byte_class::ows, "a b", "a b\t "},
        {"\r\n a \r\n", byte_class::ows, "\r\n a \r\n", "\r\n a \r\n"},
        {"\r\n a \r\n", byte_class::ows_crlf, "a", "a \r\n"},
        {"\v\f a \f\v", byte_class::ows_crlf, "\v\f a \f\v", "\v\f a \f\v"},
        {"\v\f a \f\v", byte_class::html_space, "\v\f a \f\v", "\v\f a \f\v"},
        {"\f a \f", byte_class::html_space, "a", "a \f"},
        {"\v\f a \f\v", byte_class::ascii_space, "a", "a \f\v"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.in << '"');
        EXPECT_EQ(trim(c.in, c.set), c.want);
        EXPECT_EQ(trim_front(c.in, c.set), c.want_front);
    }
}

TEST(Chars, ParseDecimalTakesDigitsOnlyUpToItsLimit)
{
    constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

    struct {
        std::string_view in;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"0", unlimited, 0},
        {"007", unlimited, 7},
        {"18446744073709551615", unlimited, unlimited},
        {"18446744073709551616", unlimited, std::nullopt},
        {"9223372036854775807", 9223372036854775807, 9223372036854775807},
        {"9223372036854775808", 9223372036854775807, std::nullopt},
        {"", unlimited, std::nullopt},
        {"+1", unlimited, std::nullopt},
        {"-1", unlimited, std::nullopt},
        {" 1", unlimited, std::nullopt},
        {"1 ", unlimited, std::nullopt},
        {"1x", unlimited, std::nullopt},
        {"0x10", unlimited, std::nullopt},
    };

    for (const auto& c : cases) {
        EXPECT_EQ(parse_decimal(c.in, c.max), c.want) << '"' << c.in << '"';
    }
}

} // namespace
} // namespace web::http::chars
