/*
 * Runs check_preconditions over a table of request method, header fields and file modification
 * time. Each row checks the outcome and, where the request may proceed, whether a byte range is
 * still honoured. Further tests pin the helpers etag_list_has_star, usable_mtime and
 * listing_not_modified. The times file_time, earlier, same and later come from fixture_time, so
 * every row is read against those shared values.
 */
#include "unit/web/files/fixture_time.hpp"
#include "web/files/preconditions.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using web::files::check_preconditions;
using web::files::precondition_outcome;

using namespace fixture_time;

// Adds each pair to a fresh header_map in list order, so a row can give several fields at once.
web::http::header_map fields(const std::vector<std::pair<std::string, std::string>>& list)
{
    web::http::header_map h;
    for (const auto& [n, v] : list) {
        h.add(n, v);
    }
    return h;
}

TEST(Preconditions, Matrix)
{
    using o = precondition_outcome;

    struct test_case {
        const char* name;
        const char* method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::time_t> mtime;
        o want;
        // Checked only when want is proceed, and defaults to true so that rows without If-Range
        // need not state it.
        bool want_range = true;
    };

    // The file's modification time for most rows. Rows with nullopt stand for a file whose time
    // cannot be used; there every date condition is passed over and If-Range drops the range.
    const std::optional<std::time_t> t = file_time;
    // The rows fix the order of checks: If-Match decides before If-Unmodified-Since is looked at,
    // and an If-None-Match tag keeps If-Modified-Since from counting. A star in If-None-Match
    // gives not_modified for GET and HEAD but failed for POST. If-Modified-Since and If-Range
    // count only for GET and HEAD.
    const std::vector<test_case> cases = {
        {"no conditions", "GET", {}, t, o::proceed},
        {"if-match star", "GET", {{"If-Match", "*"}}, t, o::proceed},
        {"if-match tag", "GET", {{"If-Match", "\"abc\""}}, t, o::failed},
        {"if-match star after tag", "GET", {{"If-Match", "\"a\", *"}}, t, o::proceed},
        {"if-match star after malformed", "GET", {{"If-Match", "abc, *"}}, t, o::failed},
        {"if-match empty counts as absent", "GET", {{"If-Match", ""}}, t, o::proceed},
        {"if-match wins over if-unmodified-since",
         "GET",
         {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}},
         t,
         o::proceed},
        {"if-unmodified-since earlier", "GET", {{"If-Unmodified-Since", earlier}}, t, o::failed},
        {"if-unmodified-since same", "GET", {{"If-Unmodified-Since", same}}, t, o::proceed},
        {"if-unmodified-since unparsable", "GET", {{"If-Unmodified-Since", "soon"}}, t, o::proceed},
        {"if-unmodified-since without time",
         "GET",
         {{"If-Unmodified-Since", earlier}},
         std::nullopt,
         o::proceed},
        {"if-none-match star GET", "GET", {{"If-None-Match", "*"}}, t, o::not_modified},
        {"if-none-match star HEAD", "HEAD", {{"If-None-Match", "*"}}, t, o::not_modified},
        {"if-none-match star POST", "POST", {{"If-None-Match", "*"}}, t, o::failed},
        {"if-none-match tag hides if-modified-since",
         "GET",
         {{"If-None-Match", "W/\"x\""}, {"If-Modified-Since", same}},
         t,
         o::proceed},
        {"if-modified-since same", "GET", {{"If-Modified-Since", same}}, t, o::not_modified},
        {"if-modified-since later", "HEAD", {{"If-Modified-Since", later}}, t, o::not_modified},
        {"if-modified-since earlier", "GET", {{"If-Modified-Since", earlier}}, t, o::proceed},
        {"if-modified-since rfc 850",
         "GET",
         {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
         t,
         o::not_modified},
        {"if-modified-since asctime",
         "GET",
         {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}},
         t,
         o::not_modified},
        {"if-modified-since ignored for POST",
         "POST",
         {{"If-Modified-Since", same}},
         t,
         o::proceed},
        {"if-modified-since without time",
         "GET",
         {{"If-Modified-Since", same}},
         std::nullopt,
         o::proceed},
        {"if-range tag drops range", "GET", {{"If-Range", "\"x\""}}, t, o::proceed, false},
        {"if-range weak tag drops range", "GET", {{"If-Range", "W/\"x\""}}, t, o::proceed, false},
        {"if-range same date keeps range", "GET", {{"If-Range", same}}, t, o::proceed, true},
        {"if-range other date drops range", "GET", {{"If-Range", later}}, t, o::proceed, false},
        {"if-range unparsable drops range", "GET", {{"If-Range", "x"}}, t, o::proceed, false},
        {"if-range without time drops range",
         "GET",
         {{"If-Range", same}},
         std::nullopt,
         o::proceed,
         false},
        {"if-range not looked at for POST", "POST", {{"If-Range", "\"x\""}}, t, o::proceed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = check_preconditions(c.method, fields(c.headers), c.mtime);
        EXPECT_EQ(r.outcome, c.want);
        if (c.want == o::proceed) {
            EXPECT_EQ(r.range_allowed, c.want_range);
        }
    }
}

TEST(Preconditions, EtagListStar)
{
    // A star counts only when every element before it is a well-formed tag. An unclosed quote,
    // junk after a tag or W/ without quotes spoils the whole list, and a list of bare commas holds
    // no star.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"*", true},           {" * ", true},     {"\"a\",*", true},
        {"W/\"a\" , *", true}, {"\"a\"", false},  {"\"a\" x, *", false},
        {"\"a, *", false},     {"W/a, *", false}, {",,", false},
    };
    for (const auto& [value, want] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(web::files::etag_list_has_star(value), want);
    }
}

TEST(Preconditions, UsableTime)
{
    // Zero seconds with a zero sub-second part counts as no time, yet a sub-second part of 1 makes
    // time 0 usable. The sub-second part is dropped, not rounded, so file_time with 999999999
    // stays file_time.
    EXPECT_EQ(web::files::usable_mtime({0, 0}), std::nullopt);
    EXPECT_EQ(web::files::usable_mtime({0, 1}), 0);
    EXPECT_EQ(web::files::usable_mtime({file_time, 999999999}), file_time);
}

TEST(Preconditions, ListingOnlyHonoursIfModifiedSince)
{
    const auto h = fields({{"If-Modified-Since", same}, {"If-None-Match", "\"x\""}});
    // The If-None-Match tag, which would keep check_preconditions from using the date, is ignored
    // here. Only If-Modified-Since counts, for GET and HEAD, and the same header checked against
    // file_time + 1 reports modified.
    EXPECT_TRUE(web::files::listing_not_modified("GET", h, file_time));
    EXPECT_TRUE(web::files::listing_not_modified("HEAD", h, file_time));
    EXPECT_FALSE(web::files::listing_not_modified("POST", h, file_time));
    EXPECT_FALSE(web::files::listing_not_modified("GET", h, file_time + 1));
    EXPECT_FALSE(web::files::listing_not_modified("GET", h, std::nullopt));
}

} // namespace
