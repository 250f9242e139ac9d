#include "web/http/chunked.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace web::http {
namespace {

using status = chunked_decoder::status;

struct decoded {
    std::string data;
    status last = status::need_more;
    std::size_t consumed = 0; // over all calls

    bool operator==(const decoded&) const = default;
};

std::ostream& operator<<(std::ostream& os, const decoded& d)
{
    return os << "{'" << d.data << "', status " << static_cast<int>(d.last) << ", consumed "
              << d.consumed << "}";
}

// Decodes the first `split` bytes, then the rest, each time until the decoder asks for more.
// Every call sees an exactly-sized heap copy of the bytes not yet consumed.
decoded decode_in_two(std::string_view input, std::size_t split, std::size_t max_data,
                      std::size_t max_trailer = max_head_bytes)
{
    chunked_decoder dec(max_trailer);
    decoded out;
    std::string pending(input.substr(0, split));
    bool all_in = split == input.size();
    while (true) {
        auto copy = std::make_unique<char[]>(pending.size() + 1);
        std::copy(pending.begin(), pending.end(), copy.get());
        auto s = dec.next({copy.get(), pending.size()}, max_data);
        EXPECT_LE(s.consumed, pending.size());
        if (s.what == status::data) {
            EXPECT_FALSE(s.data.empty());
            EXPECT_LE(s.data.size(), max_data);
            EXPECT_EQ(s.data.data() + s.data.size(), copy.get() + s.consumed);
            out.data.append(s.data);
        } else {
            EXPECT_TRUE(s.data.empty());
        }
        pending.erase(0, s.consumed);
        out.consumed += s.consumed;
        out.last = s.what;
        if (s.what == status::done || s.what == status::error) {
            return out;
        }
        if (s.what == status::need_more) {
            if (all_in) {
                return out;
            }
            pending.append(input.substr(split));
            all_in = true;
        }
    }
}

// `consumed` of a case that reads its whole input.
constexpr std::size_t whole = static_cast<std::size_t>(-1);

struct chunked_case {
    std::string name;
    std::string input;
    decoded want; // consumed is ignored for errors
};

void run_cases(const std::vector<chunked_case>& cases, std::size_t max_trailer = max_head_bytes)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t max_data : {1, 3, 1 << 20}) {
            for (std::size_t split = 0; split <= c.input.size(); ++split) {
                SCOPED_TRACE(testing::Message() << "split " << split << " max_data " << max_data);
                decoded got = decode_in_two(c.input, split, max_data, max_trailer);
                if (c.want.last == status::error) {
                    ASSERT_EQ(got.last, status::error);
                } else {
                    decoded want = c.want;
                    if (want.consumed == whole) {
                        want.consumed = c.input.size();
                    }
                    ASSERT_EQ(got, want);
                }
            }
        }
    }
}

decoded done(std::string data, std::size_t consumed = whole)
{
    return {std::move(data), status::done, consumed};
}

decoded error()
{
    return {"", status::error, 0};
}

TEST(Chunked, Decodes)
{
    const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    run_cases({
        {"two chunks", body, done("hello world")},
        {"the next request is left alone", "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n",
         done("abc", 13)},
        {"empty body", "0\r\n\r\n", done("")},
        {"bare LF ends the size line and the trailer", "3\nabc\r\n0\nT: v\n\n", done("abc")},
        {"hex sizes", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n",
         done("0123456789abcdefghijk")},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", done("abc")},
        {"extensions", "3;a=b;c=\"d e\"\r\nabc\r\n0;last\r\n\r\n", done("abc")},
        {"whitespace before extension", "3 \t;a\r\nabc\r\n0 \r\n\r\n", done("abc")},
        {"trailer fields", "3\r\nabc\r\n0\r\nT: v\r\nU: w\nX:\r\n\r\n", done("abc")},
        {"CR and LF inside chunk data", "4\r\n\r\n\r\n\r\n0\r\n\r\n", done("\r\n\r\n")},
        {"partial chunk", "5\r\nhel", {"hel", status::need_more, whole}},
        {"huge chunk", "FFFFFFFFFFFFFFFF\r\nab", {"ab", status::need_more, whole}},
        {"partial trailer", "0\r\nT: v\r\n", {"", status::need_more, whole}},
    });
}

TEST(Chunked, Errors)
{
    run_cases({
        {"no digits", "\r\nabc", error()},
        {"not hex", "g\r\n", error()},
        {"sign", "-1\r\n", error()},
        {"junk after size", "5x\r\nhello\r\n", error()},
        {"space inside size", "1 0\r\n", error()},
        {"CR without LF", "5\rhello", error()},
        {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", error()},
        {"CR then junk after data", "5\r\nhello\rX", error()},
        {"bare LF after data", "5\r\nhello\n0\r\n\r\n", error()},
        {"chunk declared one byte longer than its data", "6\r\nhello\r\n0\r\n\r\n", error()},
        {"nothing but LF after data", "3\nabc\n0\n\n", error()},
        {"seventeen hex digits", "10000000000000000\r\n", error()},
        {"control byte in extension", "5;a\x01\r\nhello\r\n", error()},
        {"CR then junk at the end", "0\r\n\rX", error()},
        {"CR then junk after a trailer", "0\r\nT: v\r\n\rX", error()},
    });
}

TEST(Chunked, SizeLineLimit)
{
    // The line holds the size and its extensions; its end does not count.
    const std::string at_limit = "1;" + std::string(chunked_decoder::max_size_line - 2, 'x');
    const std::string over = at_limit + "x";
    for (std::size_t split : {std::size_t{0}, at_limit.size() / 2, at_limit.size()}) {
        auto in = at_limit + "\r\na\r\n0\r\n\r\n";
        EXPECT_EQ(decode_in_two(in, split, 64), done("a", in.size()));
        EXPECT_EQ(decode_in_two(over + "\r\na\r\n0\r\n\r\n", split, 64).last, status::error);
    }
    const std::string zeros(chunked_decoder::max_size_line + 1, '0');
    EXPECT_EQ(decode_in_two(zeros + "\r\n\r\n", 0, 64).last, status::error);
}

TEST(Chunked, TrailerLimit)
{
    // "0\r\n" is the last chunk; what follows it, final line end included, is the trailer.
    const std::string trailer = "T: 123456\r\n\r\n"; // 13 bytes
    run_cases({{"at the limit", "0\r\n" + trailer, done("")}}, 13);
    run_cases({{"over the limit", "0\r\n" + trailer, error()}}, 12);
    // The default is the head's read limit.
    const std::string big = "T: " + std::string(max_head_bytes - 7, 'v') + "\r\n\r\n";
    EXPECT_EQ(decode_in_two("0\r\n" + big, 0, 64).last, status::done);
    EXPECT_EQ(decode_in_two("0\r\nX" + big, 0, 64).last, status::error);
}

TEST(Chunked, StaysDoneOrFailed)
{
    chunked_decoder ok;
    EXPECT_EQ(ok.next("0\r\n\r\n", 10).what, status::done);
    EXPECT_TRUE(ok.finished());
    auto again = ok.next("more", 10);
    EXPECT_EQ(again.what, status::done);
    EXPECT_EQ(again.consumed, 0U);

    chunked_decoder bad;
    EXPECT_EQ(bad.next("x", 10).what, status::error);
    EXPECT_EQ(bad.next("0\r\n\r\n", 10).what, status::error);
}

} // namespace
} // namespace web::http
