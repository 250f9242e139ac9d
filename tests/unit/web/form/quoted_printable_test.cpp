#include "web/form/quoted_printable.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

std::string decode_in_two(std::string_view in, std::size_t split)
{
    web::form::quoted_printable_decoder d;
    std::string out;
    EXPECT_TRUE(d.decode(in.substr(0, split), out));
    EXPECT_TRUE(d.decode(in.substr(split), out));
    d.finish(out);
    return out;
}

TEST(QuotedPrintable, Cases)
{
    struct test_case {
        const char* name;
        std::string input;
        std::string want;
    };

    const test_case cases[] = {
        {"plain", "abc", "abc"},
        {"hex both cases", "=41=c3=B1", "A\xC3\xB1"},
        {"soft break crlf", "ab=\r\ncd", "abcd"},
        {"soft break lf", "ab=\ncd", "abcd"},
        {"soft break with blanks", "ab= \t\r\ncd", "abcd"},
        {"trailing blanks dropped", "ab \t\r\ncd  \nx", "ab\r\ncd\nx"},
        {"inner blanks kept", "a b\tc", "a b\tc"},
        {"blanks at end dropped", "ab  ", "ab"},
        {"lone equals at end", "ab=", "ab"},
        {"equals not hex", "a=zb", "a=zb"},
        {"equals one hex", "a=4x", "a=4x"},
        {"equals one hex at end", "a=4", "a=4"},
        {"equals blank then text", "a= b", "a= b"},
        {"equals then equals", "==41", "=A"},
        {"bare cr kept", "a\rb", "a\rb"},
        {"line ends kept", "a\r\n\r\nb\n", "a\r\n\r\nb\n"},
        {"binary bytes pass", "\xFF\x01", "\xFF\x01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t split = 0; split <= c.input.size(); ++split) {
            SCOPED_TRACE(testing::Message() << "split " << split);
            EXPECT_EQ(decode_in_two(c.input, split), c.want);
        }
    }
}

TEST(QuotedPrintable, LongBlankRunFails)
{
    web::form::quoted_printable_decoder d;
    std::string out;
    std::string run(web::form::quoted_printable_decoder::max_held + 1, ' ');
    EXPECT_FALSE(d.decode("a" + run + "b", out));
}

} // namespace
