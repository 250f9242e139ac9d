#include "web/http/request_head.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace web::http {
namespace {

using field_list = std::vector<std::pair<std::string, std::string>>;

// What a parse gives, compared as a whole.
struct parse_outcome {
    parse_status status = parse_status::need_more;
    std::size_t consumed = 0;
    request_error error = request_error::none;
    std::string method, target, path, raw_path, raw_query;
    bool raw_path_escaped = false;
    int major = 0, minor = 0;
    field_list headers;
    body_framing framing = body_framing::none;
    std::uint64_t content_length = 0;
    bool conflicting = false;

    bool operator==(const parse_outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const parse_outcome& o)
{
    os << "{status " << static_cast<int>(o.status) << ", consumed " << o.consumed << ", error "
       << static_cast<int>(o.error) << ", method '" << o.method << "', target '" << o.target
       << "', path '" << o.path << "', raw_path '" << o.raw_path << "' (escaped "
       << o.raw_path_escaped << "), raw_query '" << o.raw_query << "', version " << o.major << "."
       << o.minor << ", framing " << static_cast<int>(o.framing) << ", length " << o.content_length
       << ", conflicting " << o.conflicting << ", headers [";
    for (const auto& [n, v] : o.headers) {
        os << "'" << n << "': '" << v << "' ";
    }
    return os << "]}";
}

parse_outcome to_outcome(head_result r, const request_head& h)
{
    parse_outcome o;
    o.status = r.status;
    o.consumed = r.consumed;
    o.error = r.error;
    if (r.status != parse_status::complete) {
        return o;
    }
    o.method = h.method;
    o.target = h.target;
    o.path = h.path;
    o.raw_path = h.raw_path;
    o.raw_path_escaped = h.raw_path_escaped;
    o.raw_query = h.raw_query;
    o.major = h.major;
    o.minor = h.minor;
    for (const auto& f : h.headers.fields()) {
        o.headers.emplace_back(f.name, f.value);
    }
    o.framing = h.framing;
    o.content_length = h.content_length;
    o.conflicting = h.conflicting_framing;
    return o;
}

// An exactly-sized heap copy, so that AddressSanitizer sees a read past the end.
struct exact_copy {
    explicit exact_copy(std::string_view s)
        : bytes(new char[s.size() + (s.empty() ? 1 : 0)]), n(s.size())
    {
        std::copy(s.begin(), s.end(), bytes.get());
    }

    std::string_view view() const { return {bytes.get(), n}; }

    std::unique_ptr<char[]> bytes;
    std::size_t n;
};

// Parses the first `split` bytes, and when that asks for more, the whole input, resuming the
// search for the end of the head where the first call left it.
parse_outcome parse_in_two(std::string_view input, std::size_t split)
{
    request_head h;
    exact_copy first(input.substr(0, split));
    head_result r = parse_request_head(first.view(), 0, h);
    if (r.status != parse_status::need_more) {
        return to_outcome(r, h);
    }
    exact_copy whole(input);
    return to_outcome(parse_request_head(whole.view(), split, h), h);
}

parse_outcome complete(std::size_t consumed, std::string method, std::string target,
                       std::string path, field_list headers = {{"Host", "a"}}, int minor = 1)
{
    parse_outcome o;
    o.status = parse_status::complete;
    o.consumed = consumed;
    o.method = std::move(method);
    o.target = std::move(target);
    o.path = std::move(path);
    o.major = 1;
    o.minor = minor;
    o.headers = std::move(headers);
    return o;
}

template <typename F>
parse_outcome with(parse_outcome o, F f)
{
    f(o);
    return o;
}

parse_outcome failed(request_error e)
{
    parse_outcome o;
    o.status = parse_status::error;
    o.error = e;
    return o;
}

struct head_case {
    std::string name;
    std::string input;
    parse_outcome want;
};

void run_cases(const std::vector<head_case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t split = 0; split <= c.input.size(); ++split) {
            SCOPED_TRACE(testing::Message() << "split " << split);
            ASSERT_EQ(parse_in_two(c.input, split), c.want);
        }
    }
}

const std::string host = "Host: a\r\n";

TEST(RequestHead, RequestLineAndTarget)
{
    auto len = [](std::string_view s) { return s.size(); };
    std::vector<head_case> cases = {
        {"simple", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
         complete(len("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), "GET", "/", "/")},
        {"bare LF, HTTP/1.0 without Host", "GET /x HTTP/1.0\n\n",
         complete(17, "GET", "/x", "/x", {}, 0)},
        {"LF then CRLF", "GET / HTTP/1.1\nHost: a\n\r\n", complete(25, "GET", "/", "/")},
        {"CRLF then LF", "GET / HTTP/1.1\r\nHost: a\r\n\n", complete(26, "GET", "/", "/")},
        {"body bytes after the head are not consumed",
         "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n", complete(27, "GET", "/", "/")},
        {"token method", "M-SEARCH / HTTP/1.1\r\n" + host + "\r\n",
         complete(32, "M-SEARCH", "/", "/")},
        {"query after the first ?", "GET /p?a=1?b#f HTTP/1.1\r\n" + host + "\r\n",
         with(complete(36, "GET", "/p?a=1?b#f", "/p"), [](auto& o) { o.raw_query = "a=1?b#f"; })},
        {"lone ? gives an empty query", "GET /p? HTTP/1.1\r\n" + host + "\r\n",
         complete(29, "GET", "/p?", "/p")},
        {"# is part of the path", "GET /a#b HTTP/1.1\r\n" + host + "\r\n",
         with(complete(30, "GET", "/a#b", "/a#b"), [](auto& o) { o.raw_path = "/a#b"; })},
        {"leading // is path", "GET //x HTTP/1.1\r\n" + host + "\r\n",
         complete(29, "GET", "//x", "//x")},
        {"default escaping keeps no raw path", "GET /a%20b HTTP/1.1\r\n" + host + "\r\n",
         complete(32, "GET", "/a%20b", "/a b")},
        {"escaped unreserved byte keeps the raw path", "GET /%7Ex HTTP/1.1\r\n" + host + "\r\n",
         with(complete(31, "GET", "/%7Ex", "/~x"),
              [](auto& o) {
                  o.raw_path = "/%7Ex";
                  o.raw_path_escaped = true;
              })},
        {"escaped slash", "GET /a%2fb HTTP/1.1\r\n" + host + "\r\n",
         with(complete(32, "GET", "/a%2fb", "/a/b"),
              [](auto& o) {
                  o.raw_path = "/a%2fb";
                  o.raw_path_escaped = true;
              })},
        {"bytes allowed unescaped in a received path", "GET /a'b(c)* HTTP/1.1\r\n" + host + "\r\n",
         with(complete(34, "GET", "/a'b(c)*", "/a'b(c)*"),
              [](auto& o) {
                  o.raw_path = "/a'b(c)*";
                  o.raw_path_escaped = true;
              })},
        {"plus is not a space in a path", "GET /a+b HTTP/1.1\r\n" + host + "\r\n",
         complete(30, "GET", "/a+b", "/a+b")},
        {"non-ASCII byte in the path", "GET /\xc3\xb1 HTTP/1.1\r\n" + host + "\r\n",
         with(complete(29, "GET", "/\xc3\xb1", "/\xc3\xb1"),
              [](auto& o) { o.raw_path = "/\xc3\xb1"; })},
        {"asterisk", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", complete(31, "OPTIONS", "*", "*")},
        {"absolute URL", "GET http://h:80/a?b HTTP/1.1\r\n" + host + "\r\n",
         with(complete(41, "GET", "http://h:80/a?b", "/a"), [](auto& o) { o.raw_query = "b"; })},
        {"absolute URL without path", "GET http://u@h HTTP/1.1\r\n" + host + "\r\n",
         complete(36, "GET", "http://u@h", "")},
        {"absolute URL, userinfo with a colon", "GET http://u:p@h:8/x HTTP/1.1\r\n" + host + "\r\n",
         complete(42, "GET", "http://u:p@h:8/x", "/x")},
        {"absolute URL, IPv6 host", "GET http://[::1]:8/x HTTP/1.1\r\n" + host + "\r\n",
         complete(42, "GET", "http://[::1]:8/x", "/x")},
        {"absolute URL, needless escape", "GET http://h/%41 HTTP/1.1\r\n" + host + "\r\n",
         with(complete(38, "GET", "http://h/%41", "/A"),
              [](auto& o) {
                  o.raw_path = "/%41";
                  o.raw_path_escaped = true;
              })},
        {"absolute URL, path without authority", "GET h+t.-p:/a HTTP/1.1\r\n" + host + "\r\n",
         complete(35, "GET", "h+t.-p:/a", "/a")},
        {"opaque URL", "GET mailto:x@y HTTP/1.1\r\n" + host + "\r\n",
         complete(36, "GET", "mailto:x@y", "")},
        {"CONNECT authority", "CONNECT h.example:443 HTTP/1.1\r\n" + host + "\r\n",
         complete(43, "CONNECT", "h.example:443", "")},
        {"CONNECT authority without Host", "CONNECT h:443 HTTP/1.1\r\n\r\n",
         complete(26, "CONNECT", "h:443", "", {})},
        {"CONNECT path", "CONNECT /crear HTTP/1.1\r\n" + host + "\r\n",
         complete(36, "CONNECT", "/crear", "/crear")},
        {"HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         with(complete(18, "PRI", "*", "*", {}), [](auto& o) { o.major = 2, o.minor = 0; })},
        {"later HTTP/1 minor", "GET / HTTP/1.9\r\n" + host + "\r\n",
         complete(27, "GET", "/", "/", {{"Host", "a"}}, 9)},
    };
    run_cases(cases);
}

TEST(RequestHead, HeaderFields)
{
    auto get = [](std::string fields_text, field_list want) {
        std::string input = "GET / HTTP/1.1\r\n" + fields_text + "\r\n";
        return head_case{fields_text, input, complete(input.size(), "GET", "/", "/", want)};
    };
    run_cases({
        get("Host: a\r\nX:  v \t\r\n", {{"Host", "a"}, {"X", "v"}}),
        get("Host: a\r\nX:\r\n", {{"Host", "a"}, {"X", ""}}),
        get("Host: a\r\nX: a\tb  c\r\n", {{"Host", "a"}, {"X", "a\tb  c"}}),
        get("Host: a\r\nX: \xc3\xb1\xff\r\n", {{"Host", "a"}, {"X", "\xc3\xb1\xff"}}),
        get("Host: a\r\nX: a \r\n  b \r\n\tc\r\nY: d\r\n",
            {{"Host", "a"}, {"X", "a b c"}, {"Y", "d"}}),
        get("Host: a\r\nX:\r\n b\r\n", {{"Host", "a"}, {"X", "b"}}),
        get("Host: a\r\nX: a\r\n \r\n", {{"Host", "a"}, {"X", "a"}}),
        get("Host: a\r\nx-Mixed-CASE: 1\r\nx: 2\r\nX: 3\r\n",
            {{"Host", "a"}, {"x-Mixed-CASE", "1"}, {"x", "2"}, {"X", "3"}}),
        get("hOsT:\r\n", {{"hOsT", ""}}),
        get("Host: [::1]:8080\r\n", {{"Host", "[::1]:8080"}}),
        get("Host: a-b.c_d~!$&'()*+,;=%25\r\n", {{"Host", "a-b.c_d~!$&'()*+,;=%25"}}),
    });
}

TEST(RequestHead, Framing)
{
    auto req = [](std::string version, std::string fields_text) {
        return "POST / " + version + "\r\nHost: a\r\n" + fields_text + "\r\n";
    };
    auto framed = [](std::string input, field_list extra, body_framing f, std::uint64_t n,
                     bool conflicting = false) {
        field_list all = {{"Host", "a"}};
        all.insert(all.end(), extra.begin(), extra.end());
        int minor = input.find("HTTP/1.0") != std::string::npos ? 0 : 1;
        parse_outcome o = complete(input.size(), "POST", "/", "/", all, minor);
        o.framing = f;
        o.content_length = n;
        o.conflicting = conflicting;
        return head_case{input, input, o};
    };
    const std::string v11 = "HTTP/1.1";
    const std::string v10 = "HTTP/1.0";
    run_cases({
        framed(req(v11, ""), {}, body_framing::none, 0),
        framed(req(v11, "Content-Length: 5\r\n"), {{"Content-Length", "5"}}, body_framing::length,
               5),
        framed(req(v11, "Content-Length: 0\r\n"), {{"Content-Length", "0"}}, body_framing::length,
               0),
        framed(req(v11, "Content-Length: 007\r\n"), {{"Content-Length", "007"}},
               body_framing::length, 7),
        framed(req(v11, "Content-Length: 9223372036854775807\r\n"),
               {{"Content-Length", "9223372036854775807"}}, body_framing::length,
               9223372036854775807ULL),
        // Repeated identical lengths count as one field.
        framed(req(v11, "content-length: 3\r\nX: y\r\nContent-Length:  3\r\n"),
               {{"content-length", "3"}, {"X", "y"}}, body_framing::length, 3),
        framed(req(v11, "Transfer-Encoding: chunked\r\n"), {{"Transfer-Encoding", "chunked"}},
               body_framing::chunked, 0),
        framed(req(v11, "transfer-encoding: ChUnKeD\r\n"), {{"transfer-encoding", "ChUnKeD"}},
               body_framing::chunked, 0),
        // Both framings: chunked wins, the length goes away, the connection is to close.
        framed(
            req(v11, "Content-Length: 10\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n"),
            {{"Transfer-Encoding", "chunked"}}, body_framing::chunked, 0, true),
        // HTTP/1.0 has no transfer codings: the field is dropped, the length holds, and the
        // connection closes after the reply since a front end may have framed it otherwise.
        framed(req(v10, "Transfer-Encoding: gzip\r\n"), {}, body_framing::none, 0, true),
        framed(req(v10, "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n"),
               {{"Content-Length", "2"}}, body_framing::length, 2, true),
    });
}

TEST(RequestHead, Errors)
{
    using enum request_error;
    auto get = [](std::string fields_text, std::string version = "HTTP/1.1") {
        return "GET / " + version + "\r\n" + fields_text + "\r\n";
    };
    std::vector<head_case> cases = {
        // request line
        {"two spaces", "GET  / HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"no version", "GET /\r\n" + host + "\r\n", failed(bad_request)},
        {"no space at all", "GET\r\n\r\n", failed(bad_request)},
        {"text after the version", "GET / HTTP/1.1 x\r\n" + host + "\r\n", failed(bad_request)},
        {"trailing space", "GET / HTTP/1.1 \r\n" + host + "\r\n", failed(bad_request)},
        {"two-digit minor", "GET / HTTP/1.10\r\n" + host + "\r\n", failed(bad_request)},
        {"no minor", "GET / HTTP/1\r\n" + host + "\r\n", failed(bad_request)},
        {"lower-case protocol", "GET / http/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"empty method", " / HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"method with a separator", "G(T / HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"empty request line", "\r\nGET / HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"blank head", "\r\n\r\n", failed(bad_request)},
        {"CR inside the request line", "GET /\r HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        // target
        {"tab in target", "GET /a\tb HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"DEL in target", "GET /a\x7f HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"NUL in target", std::string("GET /a\0 HTTP/1.1\r\n", 17) + host + "\r\n",
         failed(bad_request)},
        {"bad escape", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"short escape", "GET /a%4 HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"bad escape in query is fine for the head but not in the path",
         "GET /%g?x HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"no scheme", "GET foo HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"empty scheme", "GET :x HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"scheme starting with a digit", "GET 1a://h/ HTTP/1.1\r\n" + host + "\r\n",
         failed(bad_request)},
        {"absolute URL with a bad port", "GET http://h:8a/ HTTP/1.1\r\n" + host + "\r\n",
         failed(bad_request)},
        {"absolute URL with two ports", "GET http://h:80:80/ HTTP/1.1\r\n" + host + "\r\n",
         failed(bad_request)},
        {"absolute URL with an empty port and another",
         "GET http://h::80/ HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"absolute URL, IPv6 host with two ports",
         "GET http://[::1]:80:80/ HTTP/1.1\r\n" + host + "\r\n", failed(bad_request)},
        {"CONNECT with two ports", "CONNECT h:443:443 HTTP/1.1\r\n" + host + "\r\n",
         failed(bad_request)},
        {"absolute URL with a bad host byte", "GET http://h{}/ HTTP/1.1\r\n" + host + "\r\n",
         failed(bad_request)},
        {"CONNECT with a bad port", "CONNECT h:x HTTP/1.1\r\n" + host + "\r\n",
         failed(bad_request)},
        {"CONNECT with an open bracket", "CONNECT [::1:80 HTTP/1.1\r\n" + host + "\r\n",
         failed(bad_request)},
        {"asterisk is not an authority", "GET *x HTTP/1.1\r\n" + host + "\r\n",
         failed(bad_request)},
        // header fields
        {"line without colon", get(host + "X\r\n"), failed(bad_request)},
        {"empty name", get(host + ": v\r\n"), failed(bad_request)},
        {"space inside a name", get(host + "Bad Name: v\r\n"), failed(invalid_header_name)},
        {"space before the colon", get(host + "X : v\r\n"), failed(invalid_header_name)},
        {"separator in a name", get(host + "X(: v\r\n"), failed(bad_request)},
        {"separator and space in a name", get(host + "X (: v\r\n"), failed(bad_request)},
        {"non-ASCII name", get(host + "\xc3\xb1: v\r\n"), failed(bad_request)},
        {"NUL in a value", get(host + std::string("X: a\0b\r\n", 8)), failed(bad_request)},
        {"CR in a value", get(host + "X: a\rb\r\n"), failed(bad_request)},
        {"DEL in a value", get(host + "X: a\x7f\r\n"), failed(bad_request)},
        {"control byte in a folded line", get(host + "X: a\r\n b\x01\r\n"), failed(bad_request)},
        {"fold as the first field", get(" X: a\r\n" + host), failed(bad_request)},
        {"first error decides", get(host + "Bad Name: v\r\nX\r\n"), failed(invalid_header_name)},
        {"syntax before the Host checks", get("Bad Name: v\r\n"), failed(invalid_header_name)},
        // Host
        {"two Host fields", get(host + host), failed(bad_request)},
        {"two Host fields before framing", get(host + host + "Transfer-Encoding: gzip\r\n"),
         failed(bad_request)},
        {"missing Host", get(""), failed(missing_host)},
        {"missing Host in a later HTTP/1", get("", "HTTP/1.5"), failed(missing_host)},
        {"space in Host", get("Host: a b\r\n"), failed(malformed_host)},
        {"slash in Host", get("Host: a/b\r\n"), failed(malformed_host)},
        {"non-ASCII Host", get("Host: \xc3\xb1\r\n"), failed(malformed_host)},
        {"malformed Host in HTTP/1.0", get("Host: a@b\r\n", "HTTP/1.0"), failed(malformed_host)},
        // framing
        {"differing lengths", get(host + "Content-Length: 1\r\nContent-Length: 2\r\n"),
         failed(bad_request)},
        {"same number, different text", get(host + "Content-Length: 1\r\nContent-Length: 01\r\n"),
         failed(bad_request)},
        {"empty length", get(host + "Content-Length:\r\n"), failed(bad_request)},
        {"signed length", get(host + "Content-Length: +5\r\n"), failed(bad_request)},
        {"negative length", get(host + "Content-Length: -1\r\n"), failed(bad_request)},
        {"space inside length", get(host + "Content-Length: 1 2\r\n"), failed(bad_request)},
        {"hex length", get(host + "Content-Length: 0x10\r\n"), failed(bad_request)},
        {"list as length", get(host + "Content-Length: 3, 3\r\n"), failed(bad_request)},
        {"length past int64", get(host + "Content-Length: 9223372036854775808\r\n"),
         failed(bad_request)},
        {"length past uint64", get(host + "Content-Length: 99999999999999999999\r\n"),
         failed(bad_request)},
        {"gzip", get(host + "Transfer-Encoding: gzip\r\n"), failed(unsupported_transfer_encoding)},
        {"gzip then chunked", get(host + "Transfer-Encoding: gzip, chunked\r\n"),
         failed(unsupported_transfer_encoding)},
        {"chunked twice",
         get(host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
         failed(unsupported_transfer_encoding)},
        {"empty coding", get(host + "Transfer-Encoding:\r\n"),
         failed(unsupported_transfer_encoding)},
        {"framing before version", get("Transfer-Encoding: gzip\r\n", "HTTP/2.0"),
         failed(unsupported_transfer_encoding)},
        // version
        {"HTTP/2.0", get(host, "HTTP/2.0"), failed(unsupported_version)},
        {"HTTP/0.9", get(host, "HTTP/0.9"), failed(unsupported_version)},
        {"version before Host", get("", "HTTP/3.0"), failed(unsupported_version)},
        {"PRI with another target", "PRI / HTTP/2.0\r\n\r\n", failed(unsupported_version)},
        {"PRI in HTTP/1.1 needs Host", "PRI * HTTP/1.1\r\n\r\n", failed(missing_host)},
    };
    run_cases(cases);
}

TEST(RequestHead, ControlBytesAnywhereInALongValue)
{
    // Values are checked several bytes at a time: every position of a word must be seen.
    const std::string base = "0123456789abcdefghij";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool bad = (b < 0x20 && c != '\t') || b == 0x7f;
        if (c == '\n') {
            continue; // it ends the line instead
        }
        for (std::size_t at = 1; at + 1 < base.size(); ++at) {
            std::string value = base;
            value[at] = c;
            request_head h;
            std::string input = "GET / HTTP/1.1\r\nHost: a\r\nX: " + value + "\r\n\r\n";
            head_result r = parse_request_head(input, 0, h);
            ASSERT_EQ(r.status, bad ? parse_status::error : parse_status::complete)
                << "byte " << b << " at " << at;
        }
    }
}

TEST(RequestHead, AsksForMoreUntilTheBlankLine)
{
    for (std::string_view input : {"", "GET / HTTP/1.1", "GET / HTTP/1.1\r\nHost: a\r\n",
                                   "GET / HTTP/1.1\r\nHost: a\r\n\r", "\r\n", "x\ry\r\r\n\r"}) {
        SCOPED_TRACE(input);
        for (std::size_t split = 0; split <= input.size(); ++split) {
            EXPECT_EQ(parse_in_two(input, split).status, parse_status::need_more);
        }
    }
}

TEST(RequestHead, ReusedHeadKeepsNothingOfTheLastRequest)
{
    request_head h;
    std::string first = "POST /a%7E?q HTTP/1.0\r\nHost: a\r\nContent-Length: 3\r\n\r\n";
    ASSERT_EQ(parse_request_head(first, 0, h).status, parse_status::complete);
    std::string second = "GET * HTTP/1.1\r\nHost: b\r\n\r\n";
    ASSERT_EQ(parse_request_head(second, 0, h).status, parse_status::complete);
    EXPECT_EQ(to_outcome({parse_status::complete, second.size()}, h),
              complete(second.size(), "GET", "*", "*", {{"Host", "b"}}));
}

TEST(RequestHead, ReadsLongHeadsAtOnce)
{
    // Near the real read limit; the caller enforces the limit itself.
    std::string big(max_head_bytes - 100, 'v');
    std::string input = "GET / HTTP/1.1\r\nHost: a\r\nX: " + big + "\r\n\r\n";
    exact_copy copy(input);
    request_head h;
    head_result r = parse_request_head(copy.view(), input.size() - 2, h);
    ASSERT_EQ(r.status, parse_status::complete);
    EXPECT_EQ(r.consumed, input.size());
    EXPECT_EQ(h.headers.value("X"), big);
}

TEST(OwnReply, ExactBytes)
{
    using enum request_error;
    const std::string head =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

    struct {
        request_error error;
        std::string want;
    } cases[] = {
        {header_too_large, "HTTP/1.1 431 Request Header Fields Too Large" + head +
                               "431 Request Header Fields Too Large"},
        {unsupported_transfer_encoding,
         "HTTP/1.1 501 Not Implemented" + head + "Unsupported transfer encoding"},
        {unsupported_version,
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + head +
             "505 HTTP Version Not Supported: unsupported protocol version"},
        {missing_host, "HTTP/1.1 400 Bad Request: missing required Host header" + head +
                           "400 Bad Request: missing required Host header"},
        {malformed_host, "HTTP/1.1 400 Bad Request: malformed Host header" + head +
                             "400 Bad Request: malformed Host header"},
        {invalid_header_name, "HTTP/1.1 400 Bad Request: invalid header name" + head +
                                  "400 Bad Request: invalid header name"},
        {bad_request, "HTTP/1.1 400 Bad Request" + head + "400 Bad Request"},
    };

    for (const auto& c : cases) {
        EXPECT_EQ(own_reply(c.error), c.want);
    }
}

} // namespace
} // namespace web::http
