#include "web/http/byte_window.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <string_view>

namespace {

using web::http::byte_window;

// Copies `bytes` into the window's room and commits them.
void receive(byte_window& w, std::string_view bytes)
{
    ASSERT_GE(w.room().size(), bytes.size());
    std::memcpy(w.room().data(), bytes.data(), bytes.size());
    w.commit(bytes.size());
}

TEST(ByteWindow, UnreadBytesSurviveCompactAndResize)
{
    byte_window w(8);
    receive(w, "abcdef");
    w.consume(2);
    EXPECT_EQ(w.unread(), "cdef");
    EXPECT_EQ(w.room().size(), 2U);

    w.compact();
    EXPECT_EQ(w.unread(), "cdef");
    EXPECT_EQ(w.room().size(), 4U) << "the consumed bytes' space is room again";

    receive(w, "ghij");
    w.consume(1);
    w.resize(16);
    EXPECT_EQ(w.unread(), "defghij");
    EXPECT_EQ(w.capacity(), 16U);
    EXPECT_EQ(w.room().size(), 9U);

    w.resize(7); // exactly the unread bytes
    EXPECT_EQ(w.unread(), "defghij");
    EXPECT_TRUE(w.room().empty());
    w.commit(5); // past the room: nothing is added
    EXPECT_EQ(w.unread(), "defghij");
}

TEST(ByteWindow, ConsumingEverythingStartsOver)
{
    byte_window w(8);
    receive(w, "abcdef");
    w.consume(6);
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(w.room().size(), 8U) << "the whole buffer without a compact()";

    receive(w, "xyz");
    w.clear();
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(w.room().size(), 8U);

    w.resize(0);
    EXPECT_EQ(w.capacity(), 0U);
    EXPECT_TRUE(w.room().empty());
    EXPECT_TRUE(w.unread().empty());

    byte_window none;
    EXPECT_TRUE(none.unread().empty());
    EXPECT_TRUE(none.room().empty());
}

// A buffer given up by one empty window serves another, which starts empty with all of it as room.
TEST(ByteWindow, BufferPassesToAnotherWindow)
{
    byte_window a(8);
    receive(a, "abc");
    a.consume(3);
    auto buffer = a.take_buffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(a.capacity(), 0U);
    EXPECT_TRUE(a.room().empty());

    byte_window b;
    b.adopt(std::move(buffer), 8);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.room().size(), 8U);
    receive(b, "12345678");
    EXPECT_EQ(b.unread(), "12345678");
}

} // namespace
