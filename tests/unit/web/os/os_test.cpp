/*
 * Tests small OS helpers: unique_fd ownership, filling buffers with random bytes, the mode given
 * to new files, and path element checks. is_open probes a descriptor with fcntl F_GETFD, which
 * fails once it is closed. That lets the unique_fd test see which descriptor move assignment or
 * destruction closed and which one release left open. The mode test reads the umask by setting and
 * restoring it.
 */
#include "web/os/file_mode.hpp"
#include "web/os/path_element.hpp"
#include "web/os/random.hpp"
#include "web/os/unique_fd.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using web::os::unique_fd;

bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndNothingItGaveUp)
{
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        unique_fd owner(a);
        unique_fd other(b);
        owner = std::move(other); // closes a, takes b
        EXPECT_FALSE(is_open(a));
        EXPECT_TRUE(is_open(b));
        EXPECT_FALSE(other);
        unique_fd moved(std::move(owner));
        EXPECT_EQ(moved.get(), b);
        EXPECT_FALSE(owner);
    }
    EXPECT_FALSE(is_open(b));

    const int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        unique_fd owner(c);
        EXPECT_EQ(owner.release(), c);
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(is_open(c));
    ::close(c);
}

TEST(RandomBytes, FillsEveryByteOfLargeAndSmallRequests)
{
    // Past 256 bytes the kernel may return fewer than asked: the rest is drawn again.
    std::vector<std::byte> large(1 << 20);
    web::os::random_bytes(large);
    const auto zeros = std::ranges::count(large, std::byte{0});
    // For 1 << 20 = 1048576 uniform bytes about 1048576 / 256 = 4096 zeros are expected, so 8192
    // leaves a wide margin.
    EXPECT_LT(zeros, 8192) << "about 1 in 256 bytes is zero";
    // The vector starts all zero, so a tail left unfilled by a short read would be exactly 4096
    // zeros.
    EXPECT_NE(std::ranges::count(std::span(large).last(4096), std::byte{0}), 4096);

    EXPECT_NE(web::os::random_value<std::uint64_t>(), web::os::random_value<std::uint64_t>());
}

TEST(NewFileMode, IsTheDefaultModeLessTheUmask)
{
    // umask can only be read by setting it, so the old mask is put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_TRUE(web::os::new_file_mode());
    // With a mask of 022 the expected mode is 0666 & ~022 = 0644.
    EXPECT_EQ(*web::os::new_file_mode(), 0666 & ~mask);
}

TEST(PathElement, TheHostsRule)
{
    using namespace std::string_view_literals;
    EXPECT_FALSE(web::os::unsafe_path_element("a b.txt"));
    EXPECT_FALSE(web::os::unsafe_path_element(".."));
    EXPECT_TRUE(web::os::unsafe_path_element("a\\b"));
    // The sv literal keeps the embedded null, which a plain C string would end at.
    EXPECT_TRUE(web::os::unsafe_path_element("a\0b"sv));

    // Backslash counts as a separator here, so "a\\..\\b" holds a ".." element, while "..." and
    // "a..b" do not.
    struct {
        std::string_view path;
        bool dot_dot;
    } cases[] = {
        {"..", true},       {"/..", true},     {"/a/../b", true},
        {"a\\..\\b", true}, {"/a/..\\", true}, {"/...", false},
        {"/a..b/", false},  {"", false},       {"/a/./b", false},
    };

    for (const auto& c : cases) {
        EXPECT_EQ(web::os::has_dot_dot_element(c.path), c.dot_dot) << c.path;
    }
}

} // namespace
