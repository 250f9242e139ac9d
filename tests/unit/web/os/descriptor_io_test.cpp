#include "web/os/descriptor_io.hpp"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using web::os::copy_range;
using web::os::read_at;
using web::os::write_all;

// An unnamed temporary file holding `content`.
int file_with(const std::string& content)
{
    std::FILE* f = std::tmpfile();
    int fd = ::dup(::fileno(f));
    std::fclose(f);
    EXPECT_FALSE(write_all(fd, content));
    return fd;
}

std::string whole(int fd)
{
    std::string out;
    read_at(fd, 0, static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END)), out);
    return out;
}

TEST(DescriptorIo, CopyRangeToFileAndPipe)
{
    std::string content(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7 % 256);
    }
    const int in = file_with("head" + content + "tail");

    // File to file: copied in the kernel, at the target's position.
    const int out = file_with("x");
    ASSERT_FALSE(copy_range(in, 4, content.size(), out));
    EXPECT_TRUE(whole(out) == "x" + content);

    // To a pipe: copy_file_range refuses, sendfile takes over.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_FALSE(copy_range(in, 4, 10, p[1]));
    ::close(p[1]);
    char buf[16] = {};
    EXPECT_EQ(::read(p[0], buf, sizeof buf), 10);
    EXPECT_EQ(std::string(buf, 10), content.substr(0, 10));
    ::close(p[0]);

    // A source shorter than asked for is an error, not a short success.
    const int short_out = file_with("");
    EXPECT_EQ(copy_range(in, content.size(), 100, short_out),
              std::make_error_code(std::errc::io_error));
    for (int fd : {in, out, short_out}) {
        ::close(fd);
    }
}

TEST(DescriptorIo, ReadAtStopsAtTheEnd)
{
    const int fd = file_with("0123456789");
    std::string out = "old";
    read_at(fd, 3, 4, out);
    EXPECT_EQ(out, "3456");
    read_at(fd, 8, 10, out);
    EXPECT_EQ(out, "89");
    read_at(fd, 20, 5, out);
    EXPECT_EQ(out, "");
    ::close(fd);
}

} // namespace
