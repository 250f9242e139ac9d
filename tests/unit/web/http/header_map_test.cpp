#include "web/http/header_map.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using web::http::header_map;
using field_list = std::vector<std::pair<std::string, std::string>>;

field_list listed(const header_map& h)
{
    field_list out;
    for (const auto& f : h.fields()) {
        out.emplace_back(f.name, f.value);
    }
    return out;
}

// Merging a reply's planned fields over those a handler set: a planned field takes the place of
// the first of its name (any letter case), the later ones of that name go, the others stay in
// order, and new names follow.
TEST(HeaderMap, MergeReplacesByNameAndKeepsTheRest)
{
    header_map h;
    h.add("Content-Type", "text/plain");
    h.add("X-Kept", "1");
    h.add("content-type", "second");
    h.add("Last-Modified", "old");

    header_map planned;
    planned.set("CONTENT-TYPE", "text/html; charset=utf-8");
    planned.set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
    planned.set("Content-Length", "4096");
    h.merge(std::move(planned));

    const field_list want{{"Content-Type", "text/html; charset=utf-8"},
                          {"X-Kept", "1"},
                          {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                          {"Content-Length", "4096"}};
    EXPECT_EQ(listed(h), want);
    EXPECT_TRUE(planned.empty()); // NOLINT(bugprone-use-after-move): merge leaves it empty

    // Into a map without fields, the planned ones arrive as they are.
    header_map empty;
    empty.merge(std::move(h));
    EXPECT_EQ(listed(empty), want);
    EXPECT_TRUE(h.empty()); // NOLINT(bugprone-use-after-move): merge leaves it empty
}

} // namespace
