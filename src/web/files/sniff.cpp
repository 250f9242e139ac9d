#include "web/files/sniff.hpp"

#include "web/http/chars.hpp"
#include "web/os/descriptor_io.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace web::files {

namespace chars = http::chars;

namespace {

using namespace std::string_view_literals;

constexpr std::string_view html = "text/html; charset=utf-8";

// Signatures that may follow leading white space and end with a space or ">".
constexpr std::array html_tags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// A fixed byte pattern at the start; '?' in `mask` stands for any byte.
struct signature {
    std::string_view pattern;
    std::string_view mask; // empty: every byte must match
    std::string_view type;
};

constexpr std::array signatures = {
    signature{"%PDF-"sv, ""sv, "application/pdf"sv},
    signature{"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    signature{"\xFE\xFF\0\0"sv, "xx??"sv, "text/plain; charset=utf-16be"sv},
    signature{"\xFF\xFE\0\0"sv, "xx??"sv, "text/plain; charset=utf-16le"sv},
    signature{"\xEF\xBB\xBF\0"sv, "xxx?"sv, "text/plain; charset=utf-8"sv},
    signature{"\0\0\x01\0"sv, ""sv, "image/x-icon"sv},
    signature{"\0\0\x02\0"sv, ""sv, "image/x-icon"sv},
    signature{"BM"sv, ""sv, "image/bmp"sv},
    signature{"GIF87a"sv, ""sv, "image/gif"sv},
    signature{"GIF89a"sv, ""sv, "image/gif"sv},
    signature{"RIFF\0\0\0\0WEBPVP"sv, "xxxx????xxxxxx"sv, "image/webp"sv},
    signature{"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    signature{"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    signature{"FORM\0\0\0\0AIFF"sv, "xxxx????xxxx"sv, "audio/aiff"sv},
    signature{"ID3"sv, ""sv, "audio/mpeg"sv},
    signature{"OggS\0"sv, ""sv, "application/ogg"sv},
    signature{"MThd\0\0\0\x06"sv, ""sv, "audio/midi"sv},
    signature{"RIFF\0\0\0\0AVI "sv, "xxxx????xxxx"sv, "video/avi"sv},
    signature{"RIFF\0\0\0\0WAVE"sv, "xxxx????xxxx"sv, "audio/wave"sv},
};

// Checked after the MP4 box, in this order.
constexpr std::array late_signatures = {
    signature{"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    signature{"??????????????????????????????????LP"sv, "??????????????????????????????????xx"sv,
              "application/vnd.ms-fontobject"sv},
    signature{"\0\x01\0\0"sv, ""sv, "font/ttf"sv},
    signature{"OTTO"sv, ""sv, "font/otf"sv},
    signature{"ttcf"sv, ""sv, "font/collection"sv},
    signature{"wOFF"sv, ""sv, "font/woff"sv},
    signature{"wOF2"sv, ""sv, "font/woff2"sv},
    signature{"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    signature{"PK\x03\x04"sv, ""sv, "application/zip"sv},
    signature{"Rar!\x1A\x07\0"sv, ""sv, "application/x-rar-compressed"sv},
    signature{"Rar!\x1A\x07\x01\0"sv, ""sv, "application/x-rar-compressed"sv},
    signature{"\0asm"sv, ""sv, "application/wasm"sv},
};

bool matches(const signature& s, std::string_view data) noexcept
{
    if (data.size() < s.pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < s.pattern.size(); ++i) {
        if (!s.mask.empty() && s.mask[i] == '?') {
            continue;
        }
        if (data[i] != s.pattern[i]) {
            return false;
        }
    }
    return true;
}

bool html_tag_at_start(std::string_view data) noexcept
{
    return std::ranges::any_of(html_tags, [data](std::string_view tag) {
        if (data.size() < tag.size() + 1) {
            return false;
        }
        const char after = data[tag.size()];
        return chars::equal_fold(data.substr(0, tag.size()), tag) && (after == ' ' || after == '>');
    });
}

std::uint32_t big_endian32(std::string_view d) noexcept
{
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
}

// The MP4 signature (WHATWG MIME Sniffing, section 6.2.1).
bool is_mp4(std::string_view d) noexcept
{
    if (d.size() < 12) {
        return false;
    }
    const std::uint32_t box = big_endian32(d);
    if (box % 4 != 0 || box > d.size() || d.substr(4, 4) != "ftyp") {
        return false;
    }
    if (d.substr(8, 3) == "mp4") {
        return true;
    }
    // Bytes 12-15 hold the minor version, not a brand.
    for (std::size_t i = 16; i < box; i += 4) {
        if (d.substr(i, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

bool has_binary_byte(std::string_view d) noexcept
{
    return std::ranges::any_of(d, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1A) || (u >= 0x1C && u <= 0x1F);
    });
}

} // namespace

std::string_view sniff_content_type(std::string_view data) noexcept
{
    if (data.size() > sniff_length) {
        data = data.substr(0, sniff_length);
    }
    const auto after_ws = chars::trim_front(data, chars::byte_class::html_space);
    if (html_tag_at_start(after_ws)) {
        return html;
    }
    if (after_ws.starts_with("<?xml")) {
        return "text/xml; charset=utf-8";
    }
    for (const auto& s : signatures) {
        if (matches(s, data)) {
            return s.type;
        }
    }
    if (is_mp4(data)) {
        return "video/mp4";
    }
    for (const auto& s : late_signatures) {
        if (matches(s, data)) {
            return s.type;
        }
    }
    if (!has_binary_byte(data)) {
        return "text/plain; charset=utf-8";
    }
    return "application/octet-stream";
}

std::string_view sniff_file(int fd) noexcept
{
    std::array<char, sniff_length> buf{};
    const std::size_t got = os::read_at(fd, 0, buf);
    return sniff_content_type(std::string_view(buf.data(), got));
}

} // namespace web::files
