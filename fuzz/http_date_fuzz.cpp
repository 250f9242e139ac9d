// HTTP dates in their three forms.
//
// Input: bytes 0-7 are a time (seconds since 1970, brought within the years 0-9999); the whole
// input is also read as a date text. Invariants: a time formatted as IMF-fixdate, and rewritten
// in the asctime form and (for the years 1969-2068) the RFC 850 form, parses back to the same
// time; a text that parses gives a time whose IMF-fixdate parses to it again; formatting is
// always 29 bytes in the IMF-fixdate shape.
#include "fuzz_support.hpp"
#include "web/http/http_date.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace {

using fuzz::check;
using namespace web::http;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years IMF-fixdate has four digits for.
constexpr std::int64_t earliest = -62167219200;
constexpr std::int64_t latest = 253402300799;

// 1969-01-01T00:00:00Z and 2068-12-31T23:59:59Z: the century a two-digit RFC 850 year names.
constexpr std::int64_t earliest_850 = -31536000;
constexpr std::int64_t latest_850 = 3124223999;

constexpr std::string_view long_day(std::string_view day)
{
    constexpr std::string_view days[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
    for (auto d : days) {
        if (d.substr(0, 3) == day) {
            return d;
        }
    }
    return {};
}

bool digits_at(std::string_view s, std::size_t at, std::size_t n)
{
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", with a day name that matches the date.
void check_imf_shape(std::string_view s, std::time_t t)
{
    check(s.size() == 29);
    check(s.substr(3, 2) == ", " && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' && s[19] == ':' &&
          s[22] == ':' && s.substr(25) == " GMT");
    check(digits_at(s, 5, 2) && digits_at(s, 12, 4) && digits_at(s, 17, 2) && digits_at(s, 20, 2) &&
          digits_at(s, 23, 2));
    // 1970-01-01 was a Thursday.
    const std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    constexpr std::string_view names[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    check(s.substr(0, 3) == names[((days % 7) + 7) % 7]);
}

void check_time(std::time_t t)
{
    const std::string imf = format_http_date(t);
    check_imf_shape(imf, t);
    http_date_text buf;
    format_http_date(t, buf);
    check(std::string_view(buf.data(), buf.size()) == imf);
    check(parse_http_date(imf) == t);

    // "Sun Nov  6 08:49:37 1994"
    const std::string_view day = std::string_view(imf).substr(5, 2);
    std::string asctime = imf.substr(0, 3) + " " + imf.substr(8, 3) + " " +
                          (day[0] == '0' ? " " + std::string(day.substr(1)) : std::string(day)) +
                          " " + imf.substr(17, 8) + " " + imf.substr(12, 4);
    check(parse_http_date(asctime) == t);

    // "Sunday, 06-Nov-94 08:49:37 GMT"
    if (t >= earliest_850 && t <= latest_850) {
        const std::string rfc850 = std::string(long_day(imf.substr(0, 3))) + ", " +
                                   imf.substr(5, 2) + "-" + imf.substr(8, 3) + "-" +
                                   imf.substr(14, 2) + " " + imf.substr(17, 8) + " GMT";
        check(parse_http_date(rfc850) == t);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    const auto raw = static_cast<std::int64_t>(in.number(8));
    // Spread over the whole range, with small magnitudes (near 1970) as likely as large ones.
    const std::uint64_t span = static_cast<std::uint64_t>(latest - earliest) + 1;
    const auto t = static_cast<std::time_t>(
        earliest + static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) % span));
    check_time(t);
    if (raw >= earliest && raw <= latest) {
        check_time(static_cast<std::time_t>(raw));
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto parsed = parse_http_date(text)) {
        check(*parsed >= earliest && *parsed <= latest);
        check(parse_http_date(format_http_date(*parsed)) == *parsed);
    }
    return 0;
}
