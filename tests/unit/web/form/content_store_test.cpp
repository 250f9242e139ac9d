#include "support/temp_dir.hpp"
#include "web/form/content_store.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using web::form::content_store;
using web::form::file_part;
using web::form::memory_pool;

constexpr std::int64_t kib = 1024;
constexpr std::int64_t mib = 1024 * kib;

// Stores `content` in pieces of 7 KiB, as the reader hands it over.
file_part store(content_store& s, const std::string& content)
{
    s.begin();
    for (std::size_t at = 0; at < content.size(); at += 7 * kib) {
        EXPECT_TRUE(s.append(std::string_view(content).substr(at, 7 * kib)));
    }
    file_part part;
    EXPECT_GE(s.end(part), 0);
    return part;
}

std::string pattern(std::int64_t size, char seed)
{
    std::string s(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<char>(seed + i % 251);
    }
    return s;
}

TEST(ContentStore, CeilingSharedBetweenForms)
{
    test_support::temp_dir dir("store-test");
    // 7 MiB in an arena hold at most 9 MiB of pages (huge ones round up): room for one only.
    memory_pool pool(12 * mib);
    const std::string big = pattern(7 * mib, 'a');
    const std::string small = pattern(10 * kib, 'b');
    {
        content_store first(32 * mib, dir.path(), pool);
        content_store second(32 * mib, dir.path(), pool);
        file_part a = store(first, big);
        EXPECT_TRUE(a.in_memory());
        EXPECT_GE(pool.in_use(), 7 * mib);

        // Within its own budget, but the ceiling has no room: the content spills whole.
        file_part b = store(second, big);
        ASSERT_NE(b.in_spill_file(), nullptr);
        EXPECT_EQ(b.in_spill_file()->offset, 0U);
        EXPECT_TRUE(b.read_all() == big);
        EXPECT_LE(pool.in_use(), 12 * mib);

        // What still fits stays in memory.
        file_part c = store(second, small);
        EXPECT_TRUE(c.in_memory());
        EXPECT_TRUE(c.read_all() == small);
        EXPECT_TRUE(a.read_all() == big);
    }
    EXPECT_EQ(pool.in_use(), 0) << "every share returned with its parts";
}

// What would go to the spill file is left to append(), so that a caller can take it elsewhere.
TEST(ContentStore, AppendInMemoryLeavesTheSpillFileAlone)
{
    test_support::temp_dir dir("store-test");
    memory_pool pool(64 * mib);
    content_store s(10, dir.path(), pool);
    s.begin();
    EXPECT_TRUE(s.append_in_memory("01234"));
    EXPECT_FALSE(s.append_in_memory("567890")) << "one byte over the budget";
    EXPECT_FALSE(s.spilling());
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_TRUE(s.append("567890"));
    EXPECT_TRUE(s.spilling());
    EXPECT_FALSE(s.append_in_memory("x"));
    file_part part;
    EXPECT_EQ(s.end(part), 0);
    EXPECT_FALSE(part.in_memory());
    EXPECT_EQ(part.read_all(), "01234567890");
}

TEST(ContentStore, SpilledContentGivesItsMemoryBack)
{
    test_support::temp_dir dir("store-test");
    memory_pool pool(64 * mib);
    content_store s(4 * mib, dir.path(), pool);
    file_part kept = store(s, pattern(mib, 'k'));
    const std::int64_t held = pool.in_use();
    EXPECT_GE(held, mib);

    // Over the form's budget after 3 MiB in memory: spills, and those 3 MiB go back.
    file_part spilled = store(s, pattern(4 * mib, 's'));
    EXPECT_FALSE(spilled.in_memory());
    EXPECT_EQ(pool.in_use(), held);
    EXPECT_TRUE(spilled.read_all() == pattern(4 * mib, 's'));

    // The space is used again by the next content that fits.
    file_part next = store(s, pattern(2 * mib, 'n'));
    EXPECT_TRUE(next.in_memory());
    EXPECT_TRUE(next.read_all() == pattern(2 * mib, 'n'));
    EXPECT_TRUE(kept.read_all() == pattern(mib, 'k'));
}

TEST(ContentStore, PartsOutliveTheStore)
{
    test_support::temp_dir dir("store-test");
    memory_pool pool(64 * mib);
    file_part small;
    file_part large;
    {
        content_store s(32 * mib, dir.path(), pool);
        small = store(s, "tiny");
        large = store(s, pattern(200 * kib, 'L'));
    }
    EXPECT_GT(pool.in_use(), 0);
    EXPECT_EQ(small.read_all(), "tiny");
    EXPECT_TRUE(large.read_all() == pattern(200 * kib, 'L'));
    small = {};
    large = {};
    EXPECT_EQ(pool.in_use(), 0);
}

TEST(ContentStore, DiscardRemovesTheSpillFileAtOnce)
{
    test_support::temp_dir dir("store-test");
    memory_pool pool(64 * mib);
    content_store s(16, dir.path(), pool);
    s.begin();
    ASSERT_TRUE(s.append(pattern(100, 'x')));
    EXPECT_FALSE(fs::is_empty(dir.path()));
    s.discard();
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(s.take_spill_file(), nullptr);
}

} // namespace
