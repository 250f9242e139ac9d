#include "web/http/reply_framing.hpp"

#include "web/http/chars.hpp"
#include "web/http/http_date.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace web::http {

namespace {

// Content-Length = 1*DIGIT (RFC 9110 section 8.6).
std::optional<std::uint64_t> declared_length(const header_map& fields) noexcept
{
    const auto value = fields.get("Content-Length");
    if (!value) {
        return std::nullopt;
    }
    return chars::parse_decimal(*value);
}

using decimal_text = std::array<char, 20>;

// `value` in decimal digits, written into `digits`.
std::string_view decimal(std::uint64_t value, decimal_text& digits) noexcept
{
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    (void)ec;
    return {digits.data(), static_cast<std::size_t>(end - digits.data())};
}

// Copies pieces of text, one after the other, into room made for all of them beforehand.
class text_cursor {
public:
    explicit text_cursor(char* at) noexcept : at_(at) {}

    text_cursor& operator<<(std::string_view piece) noexcept
    {
        if (!piece.empty()) { // an empty view may have no data at all
            std::memcpy(at_, piece.data(), piece.size());
            at_ += piece.size(); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        }
        return *this;
    }

private:
    char* at_;
};

} // namespace

bool status_has_body(int status) noexcept
{
    return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

expectation read_expectation(const request_head& request) noexcept
{
    const auto expect = request.headers.value("Expect");
    if (expect.empty()) {
        return expectation::none;
    }
    if (!has_token(expect, "100-continue")) {
        return expectation::refused;
    }
    const bool empty_body =
        request.framing == body_framing::none ||
        (request.framing == body_framing::length && request.content_length == 0);
    return request.at_least_1_1() && !empty_body ? expectation::send_continue : expectation::none;
}

reply_plan plan_reply(const request_head& request, int status, const header_map& fields,
                      body_written written, body_left left)
{
    using body = body_left::state;
    reply_plan plan;
    const bool at_least_1_1 = request.at_least_1_1();
    const bool head = request.method == "HEAD";
    // Repeated field lines form one list (RFC 9110 section 5.3): every line counts.
    const bool asks_close = request.headers.has_token("Connection", "close");
    const bool asks_keep_alive = request.headers.has_token("Connection", "keep-alive");

    // Both framings at once may be an attempt at smuggling: the connection ends after the reply.
    plan.close = request.conflicting_framing || asks_close;
    // Whether "Connection: close" replaces what the handler set, for either version.
    bool say_close = false;

    if (left.what == body::drain_malformed) {
        // The request cannot be read after all; nothing more is read or served on this
        // connection.
        plan.bad_request = true;
        plan.close = true;
        return plan;
    }
    // A client that asked for 100 Continue and whose body was not read to its end: the rest of
    // the body is not read, and the connection closes.
    if (left.what != body::none && read_expectation(request) == expectation::send_continue) {
        plan.close = true;
    }
    // The rest of an unread body is drained so that the connection can serve the next request;
    // a large one, or one that cannot be read, ends the connection instead.
    if (left.what != body::none && !plan.close) {
        switch (left.what) {
        case body::unread:
            if (left.remaining && *left.remaining >= max_drain) {
                say_close = true;
            } else {
                plan.drain = true;
                return plan;
            }
            break;
        case body::drain_limit:
            say_close = true;
            break;
        case body::drain_malformed: // answered above
        case body::failed:
        case body::none:
            break;
        }
        plan.close = true;
    }

    // The length: the handler's own, or the exact size of a body complete in the reply buffer.
    plan.content_length = declared_length(fields);
    plan.drop_content_length = !plan.content_length && fields.contains("Content-Length");
    const bool allowed = status_has_body(status);
    if (!plan.content_length && written.complete && allowed && !(head && written.size == 0)) {
        plan.content_length = written.size;
        plan.add_content_length = true;
    }
    const bool has_length = plan.content_length.has_value();

    const bool handler_says_close = fields.has_token("Connection", "close");
    if (say_close) {
        plan.drop_connection = true;
        plan.connection = connection_field::close;
    } else if (!at_least_1_1 && asks_keep_alive && (head || has_length || !allowed)) {
        // HTTP/1.0 keep-alive needs a body whose end the client can see.
        if (!fields.contains("Connection")) {
            plan.connection = connection_field::keep_alive;
        }
    } else if (!at_least_1_1 || asks_close) {
        plan.close = true;
    }
    if (handler_says_close) {
        plan.close = true;
    }

    if (head || !allowed) {
        plan.framing = reply_framing::none;
    } else if (has_length) {
        plan.framing = reply_framing::length;
    } else if (at_least_1_1) {
        plan.framing = reply_framing::chunked;
    } else {
        plan.framing = reply_framing::until_close;
        plan.close = true;
    }
    if (plan.close && !say_close && !handler_says_close) {
        // HTTP/1.0 closes by default: only HTTP/1.1 replies say so.
        plan.drop_connection = true;
        plan.connection = at_least_1_1 ? connection_field::close : connection_field::none;
    }
    return plan;
}

void write_reply_head(std::string& out, bool at_least_1_1, int status, const header_map& fields,
                      const reply_plan& plan, std::time_t now)
{
    // The framing fields are the server's to write.
    const auto left_out = [&plan](std::string_view name) {
        return chars::equal_fold(name, "Transfer-Encoding") ||
               (plan.drop_content_length && chars::equal_fold(name, "Content-Length")) ||
               (plan.drop_connection && chars::equal_fold(name, "Connection"));
    };

    // The size of the head first, then its text written into room made once.
    decimal_text status_digits{};
    const auto code = decimal(static_cast<std::uint64_t>(status), status_digits);
    auto reason = reason_phrase(status);
    std::string_view unknown;
    if (reason.empty()) {
        unknown = "status code ";
        reason = code;
    }
    std::size_t size = 9 + code.size() + 1 + unknown.size() + reason.size() + 2;
    bool has_date = false;
    for (const auto& f : fields.fields()) {
        has_date = has_date || chars::equal_fold(f.name, "Date");
        if (!left_out(f.name)) {
            size += f.name.size() + 2 + f.value.size() + 2;
        }
    }
    http_date_text date;
    if (!has_date) {
        format_http_date(now, date);
        size += 6 + date.size() + 2;
    }
    decimal_text length_digits{};
    std::string_view length;
    if (plan.add_content_length) {
        length = decimal(*plan.content_length, length_digits);
        size += 16 + length.size() + 2;
    }
    std::string_view connection;
    switch (plan.connection) {
    case connection_field::close:
        connection = "Connection: close\r\n";
        break;
    case connection_field::keep_alive:
        connection = "Connection: keep-alive\r\n";
        break;
    case connection_field::none:
        break;
    }
    const std::string_view chunked =
        plan.framing == reply_framing::chunked ? "Transfer-Encoding: chunked\r\n" : "";
    size += connection.size() + chunked.size() + 2;

    const std::size_t start = out.size();
    out.resize(start + size);
    text_cursor w(out.data() + start);
    w << (at_least_1_1 ? "HTTP/1.1 " : "HTTP/1.0 ") << code << " " << unknown << reason << "\r\n";
    for (const auto& f : fields.fields()) {
        if (!left_out(f.name)) {
            w << f.name << ": " << f.value << "\r\n";
        }
    }
    if (!has_date) {
        w << "Date: " << std::string_view(date.data(), date.size()) << "\r\n";
    }
    if (plan.add_content_length) {
        w << "Content-Length: " << length << "\r\n";
    }
    w << connection << chunked << "\r\n";
}

std::string_view reason_phrase(int status) noexcept
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 416:
        return "Requested Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "";
    }
}

} // namespace web::http
