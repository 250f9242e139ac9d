/*
 * Tests parse_media_type, which splits a header value such as a Content-Type or
 * Content-Disposition into a lower-cased type and named parameters, and sets params_valid false
 * when the syntax breaks. A table of inputs is flattened by render and compared as strings. The
 * cases cover quoting and backslash escapes, ext-value parameters with a charset and percent
 * escapes ("name*"), and numbered continuations ("name*0", "name*1"). They also pin down which
 * errors still keep the type.
 */
#include "web/form/media_type.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using web::form::parse_media_type;

// Renders a result as "type|name=value|..." for compact expectations.
std::string render(std::string_view value)
{
    // Type first, then each parameter as "|name=value", then "|!" when params_valid is false. So
    // "text/plain; a" gives "text/plain|!". The expectations list "filename" before "name", so
    // they rely on params iterating in name order.
    web::form::media_type m = parse_media_type(value);
    std::string out = m.type;
    for (const auto& [k, v] : m.params) {
        out += "|" + k + "=" + v;
    }
    // Appended after the parameters, so a result that kept some parameters and still failed would
    // show both. An empty type with "|!" (as for "" or "; a=1") means nothing was kept.
    if (!m.params_valid) {
        out += "|!";
    }
    return out;
}

TEST(MediaType, Cases)
{
    struct test_case {
        const char* name;
        std::string input;
        std::string want;
    };

    // Some failures keep the type (a parameter without a value gives "text/plain|!") and some drop
    // it (a duplicate name gives "|!"). Extended values replace plain ones only for utf-8 or
    // us-ascii charsets, and continuations stop at the first missing index.
    const test_case cases[] = {
        {"plain", "multipart/form-data; boundary=abc", "multipart/form-data|boundary=abc"},
        {"type lower-cased, names too", " Multipart/Form-Data ;BOUNDARY=\"a b\"",
         "multipart/form-data|boundary=a b"},
        {"disposition", "form-data; name=\"contenido\"; filename=\"a.txt\"",
         "form-data|filename=a.txt|name=contenido"},
        {"trailing semicolon", "text/plain;", "text/plain"},
        {"trailing semicolon after param", "text/plain; a=1 ; ", "text/plain|a=1"},
        {"empty quoted value", "form-data; name=\"\"", "form-data|name="},
        {"no type", "; a=1", "|!"},
        {"empty", "", "|!"},
        {"bad subtype", "text/", "|!"},
        {"junk after subtype", "text/plain x", "|!"},
        {"param without value", "text/plain; a", "text/plain|!"},
        {"param junk after value", "form-data; name=\"a\" x", "form-data|!"},
        {"unterminated quote", "form-data; name=\"abc", "form-data|!"},
        {"CR inside quotes", "form-data; name=\"a\rb\"", "form-data|!"},
        {"duplicate name", "form-data; name=a; NAME=b", "|!"},
        {"duplicate equal values", "form-data; name=a; name=a", "|!"},
        // A backslash escapes only MIME specials; before anything else it is a character.
        {"escaped quote", R"(form-data; filename="a\"b")", "form-data|filename=a\"b"},
        {"escaped backslash", R"(form-data; filename="a\\b")", "form-data|filename=a\\b"},
        {"windows path", R"(form-data; filename="C:\dir\file.txt")",
         "form-data|filename=C:\\dir\\file.txt"},
        {"extended utf-8", "form-data; name*=UTF-8''a%C3%B1il", "form-data|name=a\xC3\xB1il"},
        {"extended us-ascii with language", "form-data; name*=us-ascii'en'x%20y",
         "form-data|name=x y"},
        {"extended wins over plain", "form-data; name=a; name*=utf-8''b", "form-data|name=b"},
        {"extended other charset ignored", "form-data; name=a; name*=iso-8859-1''b",
         "form-data|name=a"},
        {"extended bad escape ignored", "form-data; name*=utf-8''%zz", "form-data"},
        {"extended NUL", "form-data; filename*=utf-8''a%00b",
         std::string("form-data|filename=a\0b", 22)},
        {"continuations", "form-data; name*0=ab; name*1=\"c d\"; name*2*=%41",
         "form-data|name=abc dA"},
        {"continuation with charset", "form-data; name*0*=utf-8''%41; name*1=b",
         "form-data|name=Ab"},
        {"continuation gap stops", "form-data; name*0=a; name*2=c", "form-data|name=a"},
        {"continuation without start", "form-data; name=x; name*1=b", "form-data|name=x"},
    };
    for (const auto& c : cases) {
        // Names the failing case, because the loop reports every mismatch against the same line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.input), c.want);
    }
}

} // namespace
