/*
 * Checks sniff_content_type against one row per recognised signature, each with rows where a near
 * miss must not match. Separate tests check that only the first 512 bytes are examined and that
 * sniff_file reads a descriptor without moving its offset. Results are whole Content-Type values,
 * with a charset wherever text is recognised.
 */
#include "web/files/sniff.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(Sniff, OneRowPerPattern)
{
    struct test_case {
        const char* name;
        std::string data;
        const char* want;
    };

    const std::string html = "text/html; charset=utf-8";
    // Leading white space may come before the HTML and XML markers but not before %PDF, and an
    // HTML tag name must be followed by a space or '>'. A signature cut short, as in the utf-16be
    // row of three bytes or an mp4 box running beyond the data, falls back to
    // application/octet-stream. The mp4 brand is found at 8 or 16 but not at 12. Data counts as
    // text unless it holds a control byte such as 0x01 or 0x1F, and empty data is text.
    const std::vector<test_case> cases = {
        {"doctype", "<!DOCTYPE HTML><p>", "text/html; charset=utf-8"},
        {"html lower case after white space", " \t\n\f\r<html>", "text/html; charset=utf-8"},
        {"head", "<HEAD ", "text/html; charset=utf-8"},
        {"script", "<script>", "text/html; charset=utf-8"},
        {"iframe", "<iframe ", "text/html; charset=utf-8"},
        {"h1", "<h1>x", "text/html; charset=utf-8"},
        {"div", "<div>", "text/html; charset=utf-8"},
        {"font", "<font>", "text/html; charset=utf-8"},
        {"table", "<table>", "text/html; charset=utf-8"},
        {"a", "<a href=x>", "text/html; charset=utf-8"},
        {"style", "<style>", "text/html; charset=utf-8"},
        {"title", "<title>", "text/html; charset=utf-8"},
        {"b", "<b>", "text/html; charset=utf-8"},
        {"body", "<body>", "text/html; charset=utf-8"},
        {"br", "<br>", "text/html; charset=utf-8"},
        {"p", "<p>", "text/html; charset=utf-8"},
        {"comment", "<!-- x -->", "text/html; charset=utf-8"},
        {"tag needs a space or >", "<html", "text/plain; charset=utf-8"},
        {"tag prefix is not the tag", "<bx>", "text/plain; charset=utf-8"},
        {"xml", "\n<?xml version", "text/xml; charset=utf-8"},
        {"pdf", "%PDF-1.7", "application/pdf"},
        {"pdf not after white space", " %PDF-1.7", "text/plain; charset=utf-8"},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-16be", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
        {"utf-16be too short", "\xFE\xFF\0"s, "application/octet-stream"},
        {"utf-16le", "\xFF\xFE\x61\0"s, "text/plain; charset=utf-16le"},
        {"utf-8 bom", "\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
        {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
        {"cursor", "\0\0\x02\0"s, "image/x-icon"},
        {"bmp", "BM\x01\x02", "image/bmp"},
        {"gif87", "GIF87a", "image/gif"},
        {"gif89", "GIF89a\x01", "image/gif"},
        {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
        {"png", "\x89PNG\r\n\x1A\n\0"s, "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"aiff",
         "FORM\0\0\0\x10"
         "AIFF"s,
         "audio/aiff"},
        {"mp3", "ID3\x04", "audio/mpeg"},
        {"ogg", "OggS\0\x02"s, "application/ogg"},
        {"midi", "MThd\0\0\0\x06\0"s, "audio/midi"},
        {"avi",
         "RIFF\x10\0\0\0"
         "AVI LIST"s,
         "video/avi"},
        {"wave", "RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
        {"mp4 at 8",
         "\0\0\0\x18"
         "ftypmp42\0\0\0\0isommp42"s,
         "video/mp4"},
        {"mp4 at 16",
         "\0\0\0\x14"
         "ftypisom\0\0\0\0mp41"s,
         "video/mp4"},
        {"mp4 not at 12",
         "\0\0\0\x10"
         "ftypisommp41"s,
         "application/octet-stream"},
        {"mp4 box beyond data",
         "\0\0\0\x40"
         "ftypmp42\0\0\0\0"s,
         "application/octet-stream"},
        {"webm", "\x1A\x45\xDF\xA3\x01", "video/webm"},
        {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        {"ttf", "\0\x01\0\0\0"s, "font/ttf"},
        {"otf", "OTTO\0"s, "font/otf"},
        {"ttc", "ttcf\0"s, "font/collection"},
        {"woff", "wOFF\0"s, "font/woff"},
        {"woff2", "wOF2\0"s, "font/woff2"},
        {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
        {"zip", "PK\x03\x04\x14", "application/zip"},
        {"rar 4", "Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
        {"rar 5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
        {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
        {"text", "hello, world\r\n\x1B[0m", "text/plain; charset=utf-8"},
        {"non-ascii text", "caf\xC3\xA9", "text/plain; charset=utf-8"},
        {"empty", "", "text/plain; charset=utf-8"},
        {"binary", "ab\x01", "application/octet-stream"},
        {"binary 0x1F", "ab\x1F", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exactly-sized heap copy lets AddressSanitizer see over-reads.
        const std::vector<char> copy(c.data.begin(), c.data.end());
        // The view's explicit size keeps embedded zero bytes, as in the font and media rows, as
        // part of the data.
        EXPECT_EQ(web::files::sniff_content_type(std::string_view(copy.data(), copy.size())),
                  c.want);
    }
}

TEST(Sniff, OnlyTheFirst512BytesCount)
{
    // The 0x01 lands at index 512, just outside the window, so the result stays text. The binary
    // row shows that the same byte inside the window gives application/octet-stream.
    std::string data(512, 'a');
    data += '\x01';
    EXPECT_EQ(web::files::sniff_content_type(data), "text/plain; charset=utf-8");
}

TEST(Sniff, FileIsReadWithoutMovingTheOffset)
{
    char path[] = "/tmp/sniff_test_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const std::string data = "%PDF-1.4 rest";
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(web::files::sniff_file(fd), "application/pdf");
    // After the write the offset sits at 13, the end of the data. sniff_file still finds the
    // signature at the start and leaves the offset at 13 for the caller.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(data.size()));
    ::close(fd);
}

} // namespace
