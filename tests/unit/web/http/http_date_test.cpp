#include "web/http/http_date.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace web::http {
namespace {

constexpr std::time_t rfc_example = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, Formats)
{
    struct {
        std::time_t t;
        std::string want;
    } cases[] = {
        {rfc_example, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        // Years without four digits are clamped; the rest stays the date's own.
        {253402300800, "Sat, 01 Jan 9999 00:00:00 GMT"},
        {-62167219201, "Fri, 31 Dec 0000 23:59:59 GMT"},
        // Far beyond the years a calendar type holds.
        {1000000000000000, "Sun, 05 Jul 9999 01:46:40 GMT"},
        {-1000000000000000, "Sun, 29 Jun 0000 22:13:20 GMT"},
        {4611686018427387904, "Tue, 19 Jun 9999 07:45:04 GMT"},
    };

    for (int round = 0; round < 2; ++round) { // the second round meets a cache that changes
        for (const auto& c : cases) {
            EXPECT_EQ(format_http_date(c.t), c.want);
            EXPECT_EQ(format_http_date(c.t), c.want); // the same second again, from the cache
            http_date_text buf;
            format_http_date(c.t, buf);
            EXPECT_EQ(std::string(buf.data(), buf.size()), c.want);
        }
    }
}

TEST(HttpDate, DatesFormedInTurnStayApart)
{
    // A reply forms its Date and a file's Last-Modified in turn; a third date now and then.
    const std::time_t now = 1700000000;
    const std::time_t modified = rfc_example;
    EXPECT_EQ(format_http_date(now), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(format_http_date(modified), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(now), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(format_http_date(now + 1), "Tue, 14 Nov 2023 22:13:21 GMT");
    EXPECT_EQ(format_http_date(modified), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(format_http_date(now + 1), "Tue, 14 Nov 2023 22:13:21 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(format_http_date(modified), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpDate, FormatThenParseAgreesWithTheClock)
{
    // Steps of a prime number of seconds sweep days, months and leap years up to 2100.
    for (std::time_t t = 0; t < 4102444800; t += 7919 * 97) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char want[64];
        std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        ASSERT_EQ(format_http_date(t), want);
        ASSERT_EQ(parse_http_date(want), t);
    }
}

TEST(HttpDate, Parses)
{
    struct {
        std::string text;
        std::optional<std::time_t> want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", rfc_example},
        {"Sun, 06 Nov 1994 08:49:37 UTC", rfc_example},
        {"Sunday, 06-Nov-94 08:49:37 GMT", rfc_example},
        {"Sun Nov  6 08:49:37 1994", rfc_example},
        {"Sun Nov 06 08:49:37 1994", rfc_example},
        {"Wed Nov 16 08:49:37 1994", rfc_example + 10 * 86400},
        {"Mon, 06 Nov 1994 08:49:37 GMT", rfc_example}, // day name not checked against the date
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Monday, 01-Jan-69 00:00:00 GMT", -31536000},
        {"Sunday, 31-Dec-68 23:59:59 GMT", 3124223999},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        // not a date
        {"", std::nullopt},
        {"Sun", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 29 Feb 1900 08:49:37 GMT", std::nullopt},
        {"Sun, 29 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08-49-37 GMT", std::nullopt},
        {"Sun, 06 Nov 19a4 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"Sun,06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37", std::nullopt},
        {"Someday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"Sun Nov  6 08:49:37 1994 ", std::nullopt},
        {"Sun Nov  0 08:49:37 1994", std::nullopt},
        {"Sun Nov 6  08:49:37 1994", std::nullopt},
        {"Sun Nov  6 08:49:37 94", std::nullopt},
        {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
    };

    for (const auto& c : cases) {
        EXPECT_EQ(parse_http_date(c.text), c.want) << c.text;
    }
}

} // namespace
} // namespace web::http
