#include "web/http/http_date.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace web::http {

namespace {

//   IMF-fixdate  = day-name "," SP 2DIGIT SP month SP 4DIGIT SP hh ":" mm ":" ss SP "GMT"
//   rfc850-date  = day-name-l "," SP 2DIGIT "-" month "-" 2DIGIT SP hh ":" mm ":" ss SP "GMT"
//   asctime-date = day-name SP month SP ( 2DIGIT / ( SP DIGIT ) ) SP hh ":" mm ":" ss SP 4DIGIT
// (RFC 9110 section 5.6.7)

constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_day_names = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace chrono = std::chrono;

// The Gregorian calendar repeats itself, weekdays included, every 400 years.
constexpr std::int64_t days_per_400_years = 146097;

void put2(char* p, unsigned v) noexcept
{
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

// Reads `width` decimal digits; -1 when any is not a digit.
int digits(std::string_view s, std::size_t at, std::size_t width) noexcept
{
    int v = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return -1;
        }
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

int month_index(std::string_view s) noexcept
{
    for (std::size_t i = 0; i < month_names.size(); ++i) {
        if (month_names[i] == s) {
            return static_cast<int>(i) + 1;
        }
    }
    return -1;
}

bool is_day_name(std::string_view s) noexcept
{
    return std::ranges::find(day_names, s) != day_names.end();
}

bool is_long_day_name(std::string_view s) noexcept
{
    return std::ranges::find(long_day_names, s) != long_day_names.end();
}

bool is_zone(std::string_view s) noexcept
{
    return s == "GMT" || s == "UTC";
}

// Reads "hh:mm:ss" at `at` into seconds of the day; -1 when malformed or out of range.
std::int64_t time_of_day(std::string_view s, std::size_t at) noexcept
{
    if (s[at + 2] != ':' || s[at + 5] != ':') {
        return -1;
    }
    int h = digits(s, at, 2);
    int m = digits(s, at + 3, 2);
    int sec = digits(s, at + 6, 2);
    if (h < 0 || m < 0 || sec < 0 || h > 23 || m > 59 || sec > 59) {
        return -1;
    }
    return h * 3600 + m * 60 + sec;
}

std::optional<std::time_t> make_time(std::int64_t year, int month, int day,
                                     std::int64_t seconds) noexcept
{
    // The fields are read from at most four digits, so they fit the calendar's types.
    if (year < 0 || month < 1 || day < 1 || seconds < 0) {
        return std::nullopt;
    }
    const chrono::year_month_day date{chrono::year(static_cast<int>(year)),
                                      chrono::month(static_cast<unsigned>(month)),
                                      chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) {
        return std::nullopt;
    }
    const auto days = chrono::sys_days(date).time_since_epoch().count();
    return static_cast<std::time_t>(static_cast<std::int64_t>(days) * 86400 + seconds);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> parse_imf_fixdate(std::string_view s) noexcept
{
    if (s.size() != 29 || !is_day_name(s.substr(0, 3)) || s.substr(3, 2) != ", " || s[7] != ' ' ||
        s[11] != ' ' || s[16] != ' ' || s[25] != ' ' || !is_zone(s.substr(26))) {
        return std::nullopt;
    }
    return make_time(digits(s, 12, 4), month_index(s.substr(8, 3)), digits(s, 5, 2),
                     time_of_day(s, 17));
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::time_t> parse_rfc850(std::string_view s) noexcept
{
    std::size_t comma = s.find(',');
    if (comma == std::string_view::npos || !is_long_day_name(s.substr(0, comma))) {
        return std::nullopt;
    }
    std::string_view r = s.substr(comma);
    // ", 06-Nov-94 08:49:37 GMT"
    if (r.size() != 24 || r[1] != ' ' || r[4] != '-' || r[8] != '-' || r[11] != ' ' ||
        r[20] != ' ' || !is_zone(r.substr(21))) {
        return std::nullopt;
    }
    int yy = digits(r, 9, 2);
    if (yy < 0) {
        return std::nullopt;
    }
    // A two-digit year names the nearest century that keeps it within 1969-2068.
    std::int64_t year = yy >= 69 ? 1900 + yy : 2000 + yy;
    return make_time(year, month_index(r.substr(5, 3)), digits(r, 2, 2), time_of_day(r, 12));
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::time_t> parse_asctime(std::string_view s) noexcept
{
    if (s.size() != 24 || !is_day_name(s.substr(0, 3)) || s[3] != ' ' || s[7] != ' ' ||
        s[10] != ' ' || s[19] != ' ') {
        return std::nullopt;
    }
    int day = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
    if (s[8] == ' ' && day == 0) {
        return std::nullopt;
    }
    return make_time(digits(s, 20, 4), month_index(s.substr(4, 3)), day, time_of_day(s, 11));
}

} // namespace

void format_http_date(std::time_t t, http_date_text& out) noexcept
{
    // Every reply carries a Date, mostly within the same second as the one before, and a file
    // reply a Last-Modified as well: the last two dates formed are kept, so that the two fields of
    // one reply do not push each other out.
    struct formed {
        std::time_t time = 0;
        http_date_text text = {};
        bool valid = false;
    };

    thread_local std::array<formed, 2> cache;
    thread_local std::size_t last_used = 0;
    for (std::size_t i = 0; i < cache.size(); ++i) {
        if (cache[i].valid && cache[i].time == t) {
            out = cache[i].text;
            last_used = i;
            return;
        }
    }
    const chrono::sys_seconds time{chrono::seconds(t)};
    const chrono::sys_days day = chrono::floor<chrono::days>(time);
    const auto rem = static_cast<unsigned>((time - day).count());
    // The calendar's years reach 32767 only: the date is found within its 400-year cycle.
    const std::int64_t days = day.time_since_epoch().count();
    const std::int64_t cycles =
        days >= 0 ? days / days_per_400_years : (days + 1) / days_per_400_years - 1;
    const chrono::sys_days in_cycle{chrono::days(days - cycles * days_per_400_years)};
    const chrono::year_month_day c{in_cycle};
    const unsigned weekday = chrono::weekday(in_cycle).c_encoding();
    char* const p = out.data();
    std::memcpy(p, day_names[weekday].data(), 3);
    p[3] = ',';
    p[4] = ' ';
    put2(p + 5, static_cast<unsigned>(c.day()));
    p[7] = ' ';
    std::memcpy(p + 8, month_names[static_cast<unsigned>(c.month()) - 1].data(), 3);
    p[11] = ' ';
    // Years outside 0-9999 have no four-digit form; they are clamped (no reply date is there).
    const std::int64_t year = static_cast<int>(c.year()) + cycles * 400;
    const std::int64_t y = std::clamp<std::int64_t>(year, 0, 9999);
    put2(p + 12, static_cast<unsigned>(y / 100));
    put2(p + 14, static_cast<unsigned>(y % 100));
    p[16] = ' ';
    put2(p + 17, rem / 3600);
    p[19] = ':';
    put2(p + 20, rem / 60 % 60);
    p[22] = ':';
    put2(p + 23, rem % 60);
    std::ranges::copy(std::string_view(" GMT"), p + 25);
    last_used ^= 1U; // the slot used longer ago
    cache[last_used] = {t, out, true};
}

std::string format_http_date(std::time_t t)
{
    http_date_text buf;
    format_http_date(t, buf);
    return {buf.data(), buf.size()};
}

std::optional<std::time_t> parse_http_date(std::string_view text) noexcept
{
    if (text.size() < 4) {
        return std::nullopt;
    }
    if (text[3] == ',') {
        return parse_imf_fixdate(text);
    }
    if (text[3] == ' ') {
        return parse_asctime(text);
    }
    return parse_rfc850(text);
}

} // namespace web::http
