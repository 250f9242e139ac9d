#include "web/form/query.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using web::form::form_error;

std::string render(const web::form::form_values& values)
{
    std::string out;
    for (const auto& [k, vs] : values) {
        for (const auto& v : vs) {
            out += "[" + k + "=" + v + "]";
        }
    }
    return out;
}

TEST(Query, Cases)
{
    struct test_case {
        const char* name;
        std::string input;
        std::string want;
        form_error error;
    };

    const test_case cases[] = {
        {"empty", "", "", form_error::none},
        {"pairs in order", "b=2&a=1&b=3", "[a=1][b=2][b=3]", form_error::none},
        {"empty pieces skipped", "&&a=1&&", "[a=1]", form_error::none},
        {"no equals", "a&b=", "[a=][b=]", form_error::none},
        {"first equals splits", "a=b=c", "[a=b=c]", form_error::none},
        {"plus and escapes", "ho%73t=a+b%2Fc&%41=%e2%82%ac", "[A=\xE2\x82\xAC][host=a b/c]",
         form_error::none},
        {"plus only", "host=+", "[host= ]", form_error::none},
        {"semicolon dropped", "host=x;y&a=1", "[a=1]", form_error::bad_query_semicolon},
        {"bad escape dropped", "host=%zz&a=1", "[a=1]", form_error::bad_query_escape},
        {"short escape", "a=%4", "", form_error::bad_query_escape},
        {"bad escape in name", "%g1=x", "", form_error::bad_query_escape},
        {"first error kept", "a=%&b;c&d=1", "[d=1]", form_error::bad_query_escape},
        {"NUL decoded", "h=a%00b", std::string("[h=a\0b]", 7), form_error::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web::form::form_values values;
        EXPECT_EQ(web::form::parse_query(c.input, values), c.error);
        EXPECT_EQ(render(values), c.want);
    }
}

TEST(Query, FirstValue)
{
    web::form::form_values values;
    ASSERT_EQ(web::form::parse_query("host=&host=x", values), form_error::none);
    const std::string* v = web::form::first_value(values, "host");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, "");
    EXPECT_EQ(web::form::first_value(values, "Host"), nullptr);
}

} // namespace
