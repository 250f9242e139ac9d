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

// A map takes the list a destroyed map left on the same thread, strings and all: nothing of the
// old fields shows, and the strings are written over whole, even from a view of themselves.
TEST(HeaderMap, ReusedListHoldsOnlyNewFields)
{
    {
        header_map old;
        old.add("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
        old.add("X-Long", std::string(300, 'x'));
        old.add("Content-Type", "text/html; charset=utf-8");
        old.erase("last-modified");
    }
    header_map h;
    EXPECT_TRUE(h.empty());
    h.add("A", "1");
    h.set("B", "two");
    h.put({"C", "3"});
    h.add("D", "4");
    h.erase("b");
    h.add("E", "5");
    h.set("A", h.value("E"));
    h.set("E", h.value("E").substr(1));
    h.set("C", "a value longer than the room of a short string");
    h.set("C", h.value("C").substr(2, 5));
    const field_list want{{"A", "5"}, {"C", "value"}, {"D", "4"}, {"E", ""}};
    EXPECT_EQ(listed(h), want);

    const header_map copy(h);
    h.clear();
    EXPECT_EQ(listed(copy), want);
    EXPECT_TRUE(h.empty());
    EXPECT_FALSE(h.contains("A"));
}

} // namespace
