#include "web/http/reply_framing.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace web::http {
namespace {

using state = body_left::state;

request_head parse(const std::string& text)
{
    request_head head;
    const auto result = parse_request_head(text, 0, head);
    EXPECT_EQ(result.status, parse_status::complete) << text;
    return head;
}

std::string request_text(std::string_view line, std::vector<std::string> fields)
{
    std::string text(line);
    text.append("\r\n");
    for (const auto& f : fields) {
        text.append(f).append("\r\n");
    }
    return text + "\r\n";
}

/// The plan as the client sees it: the framing, the head's fields (status line and Date left
/// out, joined by ", ") and whether the connection closes; or "drain".
struct outcome {
    std::string framing;
    std::string fields;
    bool close = false;

    bool operator==(const outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const outcome& o)
{
    return os << "{" << o.framing << ", \"" << o.fields << "\", " << (o.close ? "close" : "keep")
              << "}";
}

const char* framing_name(reply_framing f)
{
    switch (f) {
    case reply_framing::none:
        return "none";
    case reply_framing::length:
        return "length";
    case reply_framing::chunked:
        return "chunked";
    case reply_framing::until_close:
        return "until close";
    }
    return "?";
}

outcome describe(const request_head& request, int status, const header_map& fields,
                 const reply_plan& plan)
{
    if (plan.drain) {
        return {"drain", "", false};
    }
    if (plan.bad_request) {
        return {"bad request", "", plan.close};
    }
    std::string head;
    write_reply_head(head, request.at_least_1_1(), status, fields, plan, 0);
    outcome out{framing_name(plan.framing), "", plan.close};
    std::string_view rest(head);
    rest.remove_prefix(rest.find("\r\n") + 2); // the status line
    while (!rest.starts_with("\r\n")) {
        const auto line = rest.substr(0, rest.find("\r\n"));
        rest.remove_prefix(line.size() + 2);
        if (line.starts_with("Date: ")) {
            continue;
        }
        if (!out.fields.empty()) {
            out.fields.append(", ");
        }
        out.fields.append(line);
    }
    return out;
}

body_written done(std::uint64_t size)
{
    return {true, size};
}

body_written writing(std::uint64_t size)
{
    return {false, size};
}

body_left unread(std::optional<std::uint64_t> remaining)
{
    return {state::unread, remaining};
}

constexpr body_left nothing_left{};

constexpr body_left drained_to_limit{state::drain_limit, std::nullopt};

body_left failed(std::optional<std::uint64_t> remaining)
{
    return {state::failed, remaining};
}

using field_list = std::vector<std::pair<std::string, std::string>>;

const field_list no_fields;

field_list field(std::string name, std::string value)
{
    return {{std::move(name), std::move(value)}};
}

field_list fields(field_list list)
{
    return list;
}

outcome keeps(std::string framing, std::string fields)
{
    return {std::move(framing), std::move(fields), false};
}

outcome closes(std::string framing, std::string fields)
{
    return {std::move(framing), std::move(fields), true};
}

const outcome drain{"drain", "", false};

struct plan_case {
    std::string name;
    std::string request;
    int status;
    field_list fields; // the handler's
    body_written written;
    body_left left;
    outcome want;
};

const std::string get_1_1 = request_text("GET / HTTP/1.1", {"Host: x"});
const std::string get_1_0 = request_text("GET / HTTP/1.0", {});
const std::string head_1_1 = request_text("HEAD / HTTP/1.1", {"Host: x"});
const std::string keep_alive_1_0 = request_text("GET / HTTP/1.0", {"Connection: keep-alive"});
const std::string head_keep_alive_1_0 = request_text("HEAD / HTTP/1.0", {"Connection: keep-alive"});
const std::string close_1_1 = request_text("GET / HTTP/1.1", {"Host: x", "Connection: close"});
const std::string post_1_1 = request_text("POST / HTTP/1.1", {"Host: x", "Content-Length: 300000"});
const std::string chunked_1_1 =
    request_text("POST / HTTP/1.1", {"Host: x", "Transfer-Encoding: chunked"});

void run(const std::vector<plan_case>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = parse(c.request);
        header_map fields;
        for (const auto& [name, value] : c.fields) {
            fields.add(name, value);
        }
        const auto plan = plan_reply(request, c.status, fields, c.written, c.left);
        EXPECT_EQ(describe(request, c.status, fields, plan), c.want);
    }
}

TEST(ReplyFraming, LengthChunkedOrClose)
{
    run({
        {"complete small body", get_1_1, 200, no_fields, done(10), nothing_left,
         keeps("length", "Content-Length: 10")},
        {"empty body", get_1_1, 200, no_fields, done(0), nothing_left,
         keeps("length", "Content-Length: 0")},
        {"body still being written", get_1_1, 200, no_fields, writing(2049), nothing_left,
         keeps("chunked", "Transfer-Encoding: chunked")},
        {"declared length", get_1_1, 200, field("Content-Length", "5000"), writing(0), nothing_left,
         keeps("length", "Content-Length: 5000")},
        {"declared length wins over the count", get_1_1, 200, field("Content-Length", "7"), done(3),
         nothing_left, keeps("length", "Content-Length: 7")},
        {"declared length that is no number", get_1_1, 200, field("Content-Length", "12a"), done(3),
         nothing_left, keeps("length", "Content-Length: 3")},
        {"declared length that is no number, body being written", get_1_1, 200,
         field("Content-Length", "-1"), writing(3000), nothing_left,
         keeps("chunked", "Transfer-Encoding: chunked")},
        {"handler's transfer coding is the server's to write", get_1_1, 200,
         field("Transfer-Encoding", "gzip"), writing(3000), nothing_left,
         keeps("chunked", "Transfer-Encoding: chunked")},
        {"handler's fields keep their order", get_1_1, 404,
         fields({{"Content-Type", "text/plain"}, {"X-A", "1"}}), done(19), nothing_left,
         keeps("length", "Content-Type: text/plain, X-A: 1, Content-Length: 19")},
        {"1.0: closes after a counted body", get_1_0, 200, no_fields, done(10), nothing_left,
         closes("length", "Content-Length: 10")},
        {"1.0: body delimited by the close", get_1_0, 200, no_fields, writing(3000), nothing_left,
         closes("until close", "")},
    });
}

TEST(ReplyFraming, NoBody)
{
    run({
        {"HEAD, nothing written", head_1_1, 200, no_fields, done(0), nothing_left,
         keeps("none", "")},
        {"HEAD, small body written", head_1_1, 200, no_fields, done(10), nothing_left,
         keeps("none", "Content-Length: 10")},
        {"HEAD, large body", head_1_1, 200, no_fields, writing(0), nothing_left, keeps("none", "")},
        {"HEAD, declared length", head_1_1, 200, field("Content-Length", "5000"), writing(0),
         nothing_left, keeps("none", "Content-Length: 5000")},
        {"204", get_1_1, 204, no_fields, done(0), nothing_left, keeps("none", "")},
        {"304 keeps the declared length", get_1_1, 304, field("Content-Length", "100"), done(0),
         nothing_left, keeps("none", "Content-Length: 100")},
        {"1xx", get_1_1, 103, no_fields, done(0), nothing_left, keeps("none", "")},
        {"1.0 keep-alive, HEAD of a large body", head_keep_alive_1_0, 200, no_fields, writing(0),
         nothing_left, keeps("none", "Connection: keep-alive")},
        {"1.0 keep-alive, 304", keep_alive_1_0, 304, no_fields, done(0), nothing_left,
         keeps("none", "Connection: keep-alive")},
    });
}

TEST(ReplyFraming, ConnectionTokens)
{
    const std::string close_on_second_line =
        request_text("GET / HTTP/1.1", {"Host: x", "Connection: keep-alive", "Connection: close"});
    run({
        {"1.1 close", close_1_1, 200, no_fields, done(0), nothing_left,
         closes("length", "Content-Length: 0, Connection: close")},
        {"1.1 close among other tokens",
         request_text("GET / HTTP/1.1", {"Host: x", "Connection: TE, Close"}), 200, no_fields,
         done(0), nothing_left, closes("length", "Content-Length: 0, Connection: close")},
        {"1.1 close replaces the handler's field", close_1_1, 200,
         field("Connection", "keep-alive"), done(0), nothing_left,
         closes("length", "Content-Length: 0, Connection: close")},
        {"handler's own close", get_1_1, 400, field("Connection", "close"), done(0), nothing_left,
         closes("length", "Connection: close, Content-Length: 0")},
        {"1.1 keep-alive changes nothing",
         request_text("GET / HTTP/1.1", {"Host: x", "Connection: keep-alive"}), 200, no_fields,
         done(0), nothing_left, keeps("length", "Content-Length: 0")},
        {"1.0 keep-alive", keep_alive_1_0, 200, no_fields, done(10), nothing_left,
         keeps("length", "Content-Length: 10, Connection: keep-alive")},
        {"1.0 keep-alive, declared length", keep_alive_1_0, 200, field("Content-Length", "9000"),
         writing(0), nothing_left, keeps("length", "Content-Length: 9000, Connection: keep-alive")},
        {"1.0 keep-alive, handler's own field stands", keep_alive_1_0, 200,
         field("Connection", "keep-alive"), done(1), nothing_left,
         keeps("length", "Connection: keep-alive, Content-Length: 1")},
        {"1.0 keep-alive, body of unknown length", keep_alive_1_0, 200,
         field("Connection", "keep-alive"), writing(3000), nothing_left, closes("until close", "")},
        {"1.1 close on a second field line", close_on_second_line, 200, no_fields, done(0),
         nothing_left, closes("length", "Content-Length: 0, Connection: close")},
        {"1.0 keep-alive on a second field line",
         request_text("GET / HTTP/1.0", {"Connection: TE", "Connection: keep-alive"}), 200,
         no_fields, done(1), nothing_left,
         keeps("length", "Content-Length: 1, Connection: keep-alive")},
        {"1.0 keep-alive and close",
         request_text("GET / HTTP/1.0", {"Connection: keep-alive, close"}), 200, no_fields, done(1),
         nothing_left, closes("length", "Content-Length: 1")},
        {"both framings at once",
         request_text("POST / HTTP/1.1",
                      {"Host: x", "Content-Length: 3", "Transfer-Encoding: chunked"}),
         200, no_fields, done(0), nothing_left,
         closes("length", "Content-Length: 0, Connection: close")},
    });
}

TEST(ReplyFraming, UnreadBodies)
{
    const std::string close_chunked_1_1 = request_text(
        "POST / HTTP/1.1", {"Host: x", "Transfer-Encoding: chunked", "Connection: close"});
    const std::string expect_1_1 =
        request_text("POST / HTTP/1.1", {"Host: x", "Content-Length: 10", "Expect: 100-continue"});
    run({
        {"small rest is drained", post_1_1, 200, no_fields, done(0), unread(10), drain},
        {"just under the limit is drained", post_1_1, 200, no_fields, done(0),
         unread(max_drain - 1), drain},
        {"the limit closes", post_1_1, 200, no_fields, done(0), unread(max_drain),
         closes("length", "Content-Length: 0, Connection: close")},
        {"the limit closes, replacing the handler's field", post_1_1, 200,
         field("Connection", "keep-alive"), done(0), unread(max_drain),
         closes("length", "Content-Length: 0, Connection: close")},
        {"chunked rest is drained", chunked_1_1, 200, no_fields, done(0), unread(std::nullopt),
         drain},
        {"drained to the limit", chunked_1_1, 200, no_fields, done(0), drained_to_limit,
         closes("length", "Content-Length: 0, Connection: close")},
        {"drained to its end", chunked_1_1, 200, no_fields, done(0), nothing_left,
         keeps("length", "Content-Length: 0")},
        {"reading failed", post_1_1, 400, no_fields, done(3), failed(5),
         closes("length", "Content-Length: 3, Connection: close")},
        {"client asked to close: not drained",
         request_text("POST / HTTP/1.1", {"Host: x", "Content-Length: 10", "Connection: close"}),
         200, no_fields, done(0), unread(10),
         closes("length", "Content-Length: 0, Connection: close")},
        {"both framings at once: not drained",
         request_text("POST / HTTP/1.1",
                      {"Host: x", "Content-Length: 3", "Transfer-Encoding: chunked"}),
         200, no_fields, done(0), unread(std::nullopt),
         closes("length", "Content-Length: 0, Connection: close")},
        {"100-continue, body unread: not drained", expect_1_1, 200, no_fields, done(0), unread(10),
         closes("length", "Content-Length: 0, Connection: close")},
        {"100-continue, body read", expect_1_1, 200, no_fields, done(0), nothing_left,
         keeps("length", "Content-Length: 0")},
        {"a closing reply of the server drains first", post_1_1, 417, field("Connection", "close"),
         done(0), unread(10), drain},
        {"1.0 keep-alive, drained to the limit",
         request_text("POST / HTTP/1.0", {"Connection: keep-alive", "Content-Length: 300000"}), 200,
         no_fields, done(0), drained_to_limit,
         closes("length", "Content-Length: 0, Connection: close")},
        {"the server's drain found the coding broken",
         chunked_1_1,
         200,
         field("Content-Type", "text/html"),
         done(100),
         {state::drain_malformed, std::nullopt},
         closes("bad request", "")},
        {"broken coding found by the server, client asked to close",
         close_chunked_1_1,
         200,
         no_fields,
         done(0),
         {state::drain_malformed, std::nullopt},
         closes("bad request", "")},
        {"broken coding found by the handler", chunked_1_1, 400, no_fields, done(20),
         failed(std::nullopt), closes("length", "Content-Length: 20, Connection: close")},
        {"1.0, reading failed",
         request_text("POST / HTTP/1.0", {"Connection: keep-alive", "Content-Length: 9"}), 200,
         no_fields, done(0), failed(5), closes("length", "Content-Length: 0")},
    });
}

TEST(ReplyFraming, WritesTheHead)
{
    const auto request = parse(get_1_1);
    header_map fields;
    fields.add("Content-Type", "text/plain");
    const auto plan = plan_reply(request, 299, fields, done(5), nothing_left);
    std::string head = "kept|";
    write_reply_head(head, true, 299, fields, plan, 784111777);
    EXPECT_EQ(head, "kept|HTTP/1.1 299 status code 299\r\nContent-Type: text/plain\r\n"
                    "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 5\r\n\r\n");

    fields.add("Date", "d");
    head.clear();
    write_reply_head(head, false, 404, fields, plan, 0);
    EXPECT_EQ(head, "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: d\r\n"
                    "Content-Length: 5\r\n\r\n");
}

// The rules a client relies on, for one plan: the head never contradicts what the server does.
void expect_consistent(const request_head& request, int status, const header_map& fields,
                       body_left left, const reply_plan& plan)
{
    const bool v11 = request.at_least_1_1();
    const bool asks_close = request.headers.has_token("Connection", "close");
    if (plan.bad_request) {
        EXPECT_EQ(left.what, state::drain_malformed);
        EXPECT_TRUE(plan.close);
        return;
    }
    if (plan.drain) {
        // Only a small unread body is drained, and only on a connection that may go on.
        EXPECT_EQ(left.what, state::unread);
        EXPECT_LT(left.remaining.value_or(0), max_drain);
        EXPECT_FALSE(asks_close);
        EXPECT_FALSE(request.conflicting_framing);
        EXPECT_NE(read_expectation(request), expectation::send_continue);
        return;
    }
    std::string head;
    write_reply_head(head, v11, status, fields, plan, 0);
    header_map sent;
    std::string_view rest(head);
    rest.remove_prefix(rest.find("\r\n") + 2);
    while (!rest.starts_with("\r\n")) {
        const auto line = rest.substr(0, rest.find("\r\n"));
        rest.remove_prefix(line.size() + 2);
        const auto colon = line.find(": ");
        sent.add(line.substr(0, colon), line.substr(colon + 2));
    }
    EXPECT_LE(sent.get_all("Connection").size(), 1U);
    EXPECT_LE(sent.get_all("Content-Length").size(), 1U);
    if (sent.has_token("Connection", "close")) {
        EXPECT_TRUE(plan.close);
    }
    if (v11 && plan.close) {
        EXPECT_TRUE(sent.has_token("Connection", "close"));
    }
    EXPECT_EQ(sent.has_token("Connection", "keep-alive"), !v11 && !plan.close);
    if (asks_close || left.what != state::none) {
        EXPECT_TRUE(plan.close);
    }
    if (request.method == "HEAD" || !status_has_body(status)) {
        EXPECT_EQ(plan.framing, reply_framing::none);
    }
    EXPECT_EQ(plan.framing == reply_framing::chunked,
              sent.has_token("Transfer-Encoding", "chunked"));
    switch (plan.framing) {
    case reply_framing::chunked:
        EXPECT_TRUE(v11);
        EXPECT_FALSE(sent.contains("Content-Length"));
        break;
    case reply_framing::length:
        EXPECT_TRUE(sent.contains("Content-Length"));
        break;
    case reply_framing::until_close:
        EXPECT_FALSE(v11);
        EXPECT_TRUE(plan.close);
        break;
    case reply_framing::none:
        break;
    }
}

// Every combination of version, method, Connection tokens, Expect, request body, status,
// declared length, body written and body left.
TEST(ReplyFraming, EveryCombinationIsConsistent)
{
    std::vector<std::string> requests;
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        for (const char* method : {"GET", "HEAD", "POST"}) {
            for (const char* connection :
                 {"", "Connection: close", "Connection: keep-alive", "Connection: upgrade, Close",
                  "Connection: keep-alive, close"}) {
                for (const char* expect : {"", "Expect: 100-continue"}) {
                    for (const char* body : {"", "Content-Length: 10", "Content-Length: 400000",
                                             "Transfer-Encoding: chunked"}) {
                        std::vector<std::string> lines = {"Host: x"};
                        for (const char* line : {connection, expect, body}) {
                            if (*line != '\0') {
                                lines.emplace_back(line);
                            }
                        }
                        requests.push_back(
                            request_text(std::string(method) + " / " + version, lines));
                    }
                }
            }
        }
    }
    std::size_t count = 0;
    for (const auto& text : requests) {
        SCOPED_TRACE(text);
        const auto request = parse(text);
        for (int status : {100, 200, 204, 304, 404}) {
            for (const char* length : {"", "0", "5", "x"}) {
                header_map fields;
                if (*length != '\0') {
                    fields.add("Content-Length", length);
                }
                for (const auto written : {done(0), done(5), writing(3000)}) {
                    for (const auto what : {state::none, state::unread, state::failed,
                                            state::drain_limit, state::drain_malformed}) {
                        if (request.framing == body_framing::none && what != state::none) {
                            continue;
                        }
                        body_left left{what, std::nullopt};
                        if (request.framing == body_framing::length) {
                            left.remaining = request.content_length - 1;
                        }
                        SCOPED_TRACE(testing::Message()
                                     << status << ", declared '" << length << "', written "
                                     << written.size << (written.complete ? "" : "+") << ", left "
                                     << static_cast<int>(what));
                        const auto plan = plan_reply(request, status, fields, written, left);
                        expect_consistent(request, status, fields, left, plan);
                        ++count;
                    }
                }
            }
        }
    }
    EXPECT_GT(count, 10000U);
}

} // namespace
} // namespace web::http
