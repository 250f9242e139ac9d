#include "web/files/byte_range.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using web::files::byte_range;
using web::files::parse_range;
using web::files::range_outcome;

// 100 bytes whose blocks of ten name their own offset: "X000XXXXXXX010XXXXXX...".
std::string labelled_file()
{
    std::string s;
    for (int i = 0; i < 100; i += 10) {
        char block[24]; // room for any int: g++ at -O1 cannot see that i stays below 100
        std::snprintf(block, sizeof block, "X%03dXXXXXX", i);
        s += block;
    }
    return s;
}

TEST(ByteRange, ParseOnHundredBytes)
{
    struct test_case {
        const char* value;
        range_outcome want;
        std::vector<byte_range> ranges;
    };

    using o = range_outcome;
    const std::vector<test_case> cases = {
        {"bytes=0-9", o::partial, {{0, 10}}},
        {"bytes=-10", o::partial, {{90, 10}}},
        {"bytes=90-200", o::partial, {{90, 10}}},
        {"bytes=95-", o::partial, {{95, 5}}},
        {"bytes=-200", o::partial, {{0, 100}}},
        {"bytes=99-99", o::partial, {{99, 1}}},
        {"bytes=0-0,2-3", o::partial, {{0, 1}, {2, 2}}},
        {"bytes=50-59,0-9", o::partial, {{50, 10}, {0, 10}}},
        {"bytes= 0 - 0 ,\t, 5-5 ", o::partial, {{0, 1}, {5, 1}}},
        {"bytes=+1-+2", o::partial, {{1, 2}}},
        {"bytes=0-0,100-", o::partial, {{0, 1}}},
        {"bytes=", o::whole, {}},
        {"bytes= , ,", o::whole, {}},
        {"bytes=0-,0-", o::whole, {}},
        {"bytes=0-59,40-99", o::whole, {}},
        {"bytes=100-", o::no_overlap, {}},
        {"bytes=-0", o::no_overlap, {}},
        {"bytes=100-200,-0", o::no_overlap, {}},
        {"items=0-5", o::invalid, {}},
        {"Bytes=0-5", o::invalid, {}},
        {"bytes=5-2", o::invalid, {}},
        {"bytes=200-100", o::invalid, {}},
        {"bytes=-", o::invalid, {}},
        {"bytes=5", o::invalid, {}},
        {"bytes=--5", o::invalid, {}},
        {"bytes=1-2-3", o::invalid, {}},
        {"bytes=a-5", o::invalid, {}},
        {"bytes=0-9,x", o::invalid, {}},
        {"bytes=99999999999999999999-", o::invalid, {}},
        {"bytes=-+-5", o::invalid, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto r = parse_range(c.value, 100);
        EXPECT_EQ(r.outcome, c.want);
        EXPECT_EQ(r.ranges, c.ranges);
    }
}

TEST(ByteRange, EmptyFileIsSentWhole)
{
    for (const char* value : {"bytes=0-0", "bytes=-5", "bytes=0-"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(parse_range(value, 0).outcome, range_outcome::whole);
    }
    EXPECT_EQ(parse_range("bytes=x", 0).outcome, range_outcome::invalid);
}

TEST(ByteRange, LargeOffsets)
{
    const std::uint64_t size = 1ULL << 40;
    const auto r = parse_range("bytes=1099511627775-", size);
    ASSERT_EQ(r.outcome, range_outcome::partial);
    EXPECT_EQ(r.ranges, (std::vector<byte_range>{{size - 1, 1}}));
    EXPECT_EQ(web::files::content_range(r.ranges[0], size),
              "bytes 1099511627775-1099511627775/1099511627776");
    EXPECT_EQ(parse_range("bytes=0-9223372036854775807", 10).ranges,
              (std::vector<byte_range>{{0, 10}}));
}

TEST(ByteRange, ContentRangeForms)
{
    EXPECT_EQ(web::files::content_range({90, 10}, 100), "bytes 90-99/100");
    EXPECT_EQ(web::files::unsatisfied_content_range(100), "bytes */100");
}

TEST(ByteRange, BoundaryIsSixtyHexDigitsAndFresh)
{
    const auto a = web::files::random_boundary();
    const auto b = web::files::random_boundary();
    EXPECT_EQ(a.size(), 60U);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

// Reads a multipart/byteranges body back into (Content-Range, Content-Type, bytes) triples.
struct part {
    std::string content_range;
    std::string content_type;
    std::string bytes;
};

std::vector<part> parse_multipart(const std::string& body, const std::string& boundary)
{
    std::vector<part> parts;
    const std::string first = "--" + boundary + "\r\n";
    const std::string next = "\r\n--" + boundary;
    EXPECT_EQ(body.substr(0, first.size()), first);
    std::size_t pos = first.size();
    for (;;) {
        part p;
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) {
            ADD_FAILURE() << "part head without end";
            return parts;
        }
        const std::string head = body.substr(pos, head_end - pos);
        const auto crlf = head.find("\r\n");
        EXPECT_EQ(head.substr(0, 15), "Content-Range: ");
        p.content_range = head.substr(15, crlf - 15);
        EXPECT_EQ(head.substr(crlf + 2, 14), "Content-Type: ");
        p.content_type = head.substr(crlf + 16);
        pos = head_end + 4;
        const auto end = body.find(next, pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "part without delimiter";
            return parts;
        }
        p.bytes = body.substr(pos, end - pos);
        parts.push_back(p);
        pos = end + next.size();
        if (body.compare(pos, 4, "--\r\n") == 0) {
            EXPECT_EQ(pos + 4, body.size());
            return parts;
        }
        EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
        pos += 2;
    }
}

TEST(ByteRange, MultipartBodyParsesBack)
{
    const std::string file = labelled_file();

    struct test_case {
        const char* value;
        std::vector<std::string> want_ranges;
    };

    const std::vector<test_case> cases = {
        {"bytes=0-0,2-3", {"bytes 0-0/100", "bytes 2-3/100"}},
        {"bytes=90-,-5,10-19", {"bytes 90-99/100", "bytes 95-99/100", "bytes 10-19/100"}},
        {"bytes=50-50,0-8,99-99", {"bytes 50-50/100", "bytes 0-8/100", "bytes 99-99/100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto r = parse_range(c.value, file.size());
        ASSERT_EQ(r.outcome, range_outcome::partial);
        const std::string boundary = web::files::random_boundary();
        const web::files::multipart_body mb(r.ranges, file.size(), "text/plain; charset=utf-8",
                                            boundary);
        EXPECT_EQ(mb.content_type(), "multipart/byteranges; boundary=" + boundary);

        std::string body;
        for (std::size_t i = 0; i < mb.part_count(); ++i) {
            body += mb.part_head(i);
            body += file.substr(mb.range(i).first, mb.range(i).length);
        }
        body += mb.tail();
        EXPECT_EQ(mb.content_length(), body.size());

        const auto parts = parse_multipart(body, boundary);
        ASSERT_EQ(parts.size(), c.want_ranges.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].content_range, c.want_ranges[i]);
            EXPECT_EQ(parts[i].content_type, "text/plain; charset=utf-8");
            EXPECT_EQ(parts[i].bytes, file.substr(r.ranges[i].first, r.ranges[i].length));
        }
    }
}

} // namespace
