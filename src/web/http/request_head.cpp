#include "web/http/request_head.hpp"

#include "web/http/chars.hpp"
#include "web/http/escape.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace web::http {

namespace {

// One row of the server's own replies.
struct own_reply_row {
    std::string_view status; // code and reason phrase
    std::string_view detail; // "" when the row has none
    std::string_view body;   // the body of rows without a detail
};

constexpr own_reply_row reply_row(request_error e) noexcept
{
    switch (e) {
    case request_error::header_too_large:
        return {"431 Request Header Fields Too Large", "", "431 Request Header Fields Too Large"};
    case request_error::unsupported_transfer_encoding:
        return {"501 Not Implemented", "", "Unsupported transfer encoding"};
    case request_error::unsupported_version:
        return {"505 HTTP Version Not Supported", "unsupported protocol version", ""};
    case request_error::missing_host:
        return {"400 Bad Request", "missing required Host header", ""};
    case request_error::malformed_host:
        return {"400 Bad Request", "malformed Host header", ""};
    case request_error::invalid_header_name:
        return {"400 Bad Request", "invalid header name", ""};
    case request_error::none:
    case request_error::bad_request:
        break;
    }
    return {"400 Bad Request", "", "400 Bad Request"};
}

// The end of the head: the offset just past an LF that is followed by LF or CR LF. The search
// starts at `from`, which must lie at or before the first LF not yet examined.
std::size_t find_head_end(std::string_view b, std::size_t from) noexcept
{
    const char* p = b.data();
    const std::size_t n = b.size();
    while (from < n) {
        const void* hit = std::memchr(p + from, '\n', n - from);
        if (hit == nullptr) {
            return std::string_view::npos;
        }
        std::size_t k = static_cast<const char*>(hit) - p;
        if (k + 1 < n && p[k + 1] == '\n') {
            return k + 2;
        }
        if (k + 2 < n && p[k + 1] == '\r' && p[k + 2] == '\n') {
            return k + 3;
        }
        from = k + 1;
    }
    return std::string_view::npos;
}

// Takes the next line off `rest` (which ends in LF); the LF and a CR before it are dropped.
std::string_view next_line(std::string_view& rest) noexcept
{
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

bool all_tokens(std::string_view s) noexcept
{
    return std::ranges::all_of(s, chars::is_token);
}

// HTTP-version = "HTTP/" DIGIT "." DIGIT (RFC 9112 section 2.3).
bool parse_version(std::string_view v, int& major, int& minor) noexcept
{
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !chars::is_digit(v[5]) || v[6] != '.' ||
        !chars::is_digit(v[7])) {
        return false;
    }
    major = v[5] - '0';
    minor = v[7] - '0';
    return true;
}

// Sets path and raw_path from a received path; false when an escape is malformed.
bool set_path(std::string_view raw, request_head& h)
{
    bool plain = true;
    for (char c : raw) {
        if (!chars::is_path_keep(c)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        // The common case: nothing to decode, and the received text is the default escaping.
        h.path.assign(raw);
        return true;
    }
    auto decoded = unescape_path(raw);
    if (!decoded) {
        return false;
    }
    h.path = std::move(*decoded);
    if (escape_path(h.path) != raw) {
        h.raw_path.assign(raw);
        h.raw_path_escaped = valid_path_escaping(raw);
    }
    return true;
}

// port = *DIGIT, after a ":" when present.
bool valid_optional_port(std::string_view p) noexcept
{
    if (p.empty()) {
        return true;
    }
    if (p.front() != ':') {
        return false;
    }
    return std::ranges::all_of(p.substr(1), chars::is_digit);
}

// Bytes of a host or userinfo: the allowed ASCII set, any byte >= 0x80, well-formed %XX escapes.
bool valid_authority_bytes(std::string_view s) noexcept
{
    return valid_percent_escaping(s, chars::byte_class::authority);
}

// authority = [ userinfo "@" ] host [ ":" port ] (RFC 3986 section 3.2).
bool valid_authority(std::string_view a) noexcept
{
    std::size_t at = a.rfind('@');
    if (at != std::string_view::npos) {
        if (!valid_authority_bytes(a.substr(0, at))) {
            return false;
        }
        a.remove_prefix(at + 1);
    }
    std::string_view host = a;
    if (!a.empty() && a.front() == '[') {
        std::size_t close = a.rfind(']');
        if (close == std::string_view::npos || !valid_optional_port(a.substr(close + 1))) {
            return false;
        }
        host = a.substr(0, close + 1);
    } else if (std::size_t colon = a.find(':'); colon != std::string_view::npos) {
        // The first ":" outside brackets starts the port: a second one ("h:80:80") makes the
        // port, and so the whole target, invalid.
        if (!valid_optional_port(a.substr(colon))) {
            return false;
        }
        host = a.substr(0, colon);
    }
    return valid_authority_bytes(host);
}

// Takes the query off `rest`: what follows the first "?".
void split_query(std::string_view& rest, request_head& h)
{
    std::size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        h.raw_query.assign(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
}

// "//" authority path-abempty, the "//" already taken off.
bool parse_authority_and_path(std::string_view rest, request_head& h)
{
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    return valid_authority(authority) && set_path(path, h);
}

// request-target = origin-form / absolute-form / authority-form / asterisk-form
// (RFC 9112 section 3.2). A "#" is an ordinary byte here: a target has no fragment.
bool parse_target(request_head& h)
{
    std::string_view t = h.target;
    if (t.empty()) {
        return false;
    }
    for (char c : t) {
        if (chars::is_ctl(c)) {
            return false;
        }
    }
    if (t == "*") {
        h.path = "*";
        return true;
    }
    if (t.front() == '/') {
        // origin-form; a leading "//" is part of the path, as there is no authority here.
        split_query(t, h);
        return set_path(t, h);
    }
    if (h.method == "CONNECT") {
        // authority-form, read as if "http://" stood in front of it.
        split_query(t, h);
        return parse_authority_and_path(t, h);
    }
    // absolute-form: scheme ":" hier-part.
    if (!chars::is_alpha(t.front())) {
        return false;
    }
    std::size_t i = 1;
    while (i < t.size() && chars::is(t[i], chars::byte_class::scheme)) {
        ++i;
    }
    if (i == t.size() || t[i] != ':') {
        return false;
    }
    std::string_view rest = t.substr(i + 1);
    split_query(rest, h);
    if (rest.starts_with("//")) {
        return parse_authority_and_path(rest.substr(2), h);
    }
    if (rest.starts_with("/")) {
        return set_path(rest, h);
    }
    return true; // opaque: no path
}

// Classifies a field name: none, invalid_header_name (token bytes and spaces), bad_request.
request_error check_field_name(std::string_view name) noexcept
{
    if (name.empty()) {
        return request_error::bad_request;
    }
    bool space = false;
    for (char c : name) {
        if (!chars::is_token(c)) {
            if (c != ' ') {
                return request_error::bad_request;
            }
            space = true;
        }
    }
    return space ? request_error::invalid_header_name : request_error::none;
}

// field-value: no control byte other than HTAB (RFC 9110 section 5.5). Eight bytes at a time, as
// every byte of every field passes here.
bool valid_field_value(std::string_view v) noexcept
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const char* p = v.data();
    const std::size_t n = v.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + i, 8);
        // A high bit set for a byte below 0x20 or equal to 0x7F (none for bytes >= 0x80).
        std::uint64_t below = (w - ones * 0x20) & ~w & highs;
        std::uint64_t del = w ^ (ones * 0x7F);
        std::uint64_t is_del = (del - ones) & ~del & highs;
        if ((below | is_del) != 0) {
            for (std::size_t j = i; j < i + 8; ++j) {
                if (!chars::is(p[j], chars::byte_class::value_byte)) {
                    return false;
                }
            }
        }
    }
    for (; i < n; ++i) {
        if (!chars::is(p[i], chars::byte_class::value_byte)) {
            return false;
        }
    }
    return true;
}

// field-line = field-name ":" OWS field-value OWS, and obs-fold continuation lines
// (RFC 9112 sections 5 and 5.2).
request_error parse_fields(std::string_view rest, request_head& h)
{
    std::string_view name;
    std::string_view value;
    std::string folded; // the value, once a continuation line has been seen
    bool pending = false;
    bool fold = false;
    auto flush = [&] {
        if (pending) {
            h.headers.add(name, fold ? chars::trim(folded) : value);
        }
    };
    while (!rest.empty()) {
        std::string_view line = next_line(rest);
        if (line.empty()) {
            break;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            if (!pending) {
                return request_error::bad_request;
            }
            std::string_view more = chars::trim(line);
            if (!valid_field_value(more)) {
                return request_error::bad_request;
            }
            if (!fold) {
                folded.assign(value);
                fold = true;
            }
            folded.push_back(' ');
            folded.append(more);
            continue;
        }
        flush();
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return request_error::bad_request;
        }
        name = line.substr(0, colon);
        if (auto e = check_field_name(name); e != request_error::none) {
            return e;
        }
        value = chars::trim(line.substr(colon + 1));
        if (!valid_field_value(value)) {
            return request_error::bad_request;
        }
        pending = true;
        fold = false;
    }
    flush();
    return request_error::none;
}

// Content-Length = 1*DIGIT, within int64 (RFC 9110 section 8.6).
bool parse_content_length(std::string_view v, std::uint64_t& out) noexcept
{
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::optional<std::uint64_t> n = chars::parse_decimal(v, limit);
    if (n) {
        out = *n;
    }
    return n.has_value();
}

// Body framing (RFC 9112 section 6): Transfer-Encoding, then Content-Length.
request_error check_framing(request_head& h)
{
    std::size_t te_count = 0;
    std::string_view te;
    std::size_t cl_count = 0;
    std::string_view cl;
    bool cl_differ = false;
    for (const auto& f : h.headers.fields()) {
        if (equal_names(f.name, "Transfer-Encoding")) {
            if (te_count++ == 0) {
                te = f.value;
            }
        } else if (equal_names(f.name, "Content-Length")) {
            if (cl_count++ == 0) {
                cl = f.value;
            } else if (f.value != cl) {
                cl_differ = true;
            }
        }
    }
    if (te_count > 0 && h.at_least_1_1()) {
        if (te_count != 1 || !equal_names(te, "chunked")) {
            return request_error::unsupported_transfer_encoding;
        }
        h.framing = body_framing::chunked;
        if (cl_count > 0) {
            // Both framings at once may be an attempt at request smuggling
            // (RFC 9112 section 6.3): chunked wins, the length goes, the connection closes.
            h.conflicting_framing = true;
            h.headers.erase("Content-Length");
        }
        return request_error::none;
    }
    std::uint64_t n = 0;
    if (cl_count > 0 && (cl_differ || !parse_content_length(cl, n))) {
        return request_error::bad_request;
    }
    if (cl_count > 1) {
        h.headers.set("Content-Length", std::string(cl));
    }
    if (te_count > 0) {
        // HTTP/1.0 has no transfer codings: the field is dropped. (Last, as `cl` views a field.)
        // A front end may still have framed the body by it, so the connection ends after the
        // reply (RFC 9112 section 6.1).
        h.headers.erase("Transfer-Encoding");
        h.conflicting_framing = true;
    }
    if (cl_count > 0) {
        h.framing = body_framing::length;
        h.content_length = n;
    }
    return request_error::none;
}

// True when every byte of a Host field value may stand there.
bool valid_host_field(std::string_view v) noexcept
{
    return std::ranges::all_of(v, chars::is_host_byte);
}

void reset(request_head& h)
{
    h.method.clear();
    h.target.clear();
    h.path.clear();
    h.raw_path.clear();
    h.raw_path_escaped = false;
    h.raw_query.clear();
    h.major = 1;
    h.minor = 1;
    h.headers.clear();
    h.framing = body_framing::none;
    h.content_length = 0;
    h.conflicting_framing = false;
}

request_error parse_complete_head(std::string_view head, request_head& h)
{
    // request-line = method SP request-target SP HTTP-version (RFC 9112 section 3)
    std::string_view line = next_line(head);
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) {
        return request_error::bad_request;
    }
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        return request_error::bad_request;
    }
    std::string_view method = line.substr(0, sp1);
    if (method.empty() || !all_tokens(method) ||
        !parse_version(line.substr(sp2 + 1), h.major, h.minor)) {
        return request_error::bad_request;
    }
    h.method.assign(method);
    h.target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!parse_target(h)) {
        return request_error::bad_request;
    }
    if (auto e = parse_fields(head, h); e != request_error::none) {
        return e;
    }

    std::size_t host_count = 0;
    std::string_view host;
    for (const auto& f : h.headers.fields()) {
        if (equal_names(f.name, "Host") && host_count++ == 0) {
            host = f.value;
        }
    }
    if (host_count > 1) {
        return request_error::bad_request;
    }
    if (auto e = check_framing(h); e != request_error::none) {
        return e;
    }
    // The HTTP/2 connection preface passes here and is refused by the route table as a "*"
    // target, so that the client learns this server speaks HTTP/1 only.
    bool preface = h.method == "PRI" && h.target == "*" && h.major == 2 && h.minor == 0;
    if (h.major != 1 && !preface) {
        return request_error::unsupported_version;
    }
    if (host_count == 0) {
        if (h.at_least_1_1() && h.method != "CONNECT" && !preface) {
            return request_error::missing_host;
        }
    } else if (!valid_host_field(host)) {
        return request_error::malformed_host;
    }
    return request_error::none;
}

} // namespace

std::string own_reply(request_error error)
{
    own_reply_row r = reply_row(error);
    std::string out;
    out.reserve(160);
    out += "HTTP/1.1 ";
    out += r.status;
    if (!r.detail.empty()) {
        out += ": ";
        out += r.detail;
    }
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    if (r.detail.empty()) {
        out += r.body;
    } else {
        out += r.status;
        out += ": ";
        out += r.detail;
    }
    return out;
}

head_result parse_request_head(std::string_view bytes, std::size_t searched, request_head& out)
{
    // An LF that ended the bytes searched before may be the start of the blank line that
    // arrived since, so the search steps back over it.
    std::size_t from = searched >= 2 ? searched - 2 : 0;
    std::size_t end = find_head_end(bytes, std::min(from, bytes.size()));
    if (end == std::string_view::npos) {
        return {parse_status::need_more, 0, request_error::none};
    }
    reset(out);
    request_error e = parse_complete_head(bytes.substr(0, end), out);
    if (e != request_error::none) {
        return {parse_status::error, 0, e};
    }
    return {parse_status::complete, end, request_error::none};
}

} // namespace web::http
