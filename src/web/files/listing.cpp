#include "web/files/listing.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace web::files {

namespace {

// Large enough that a directory of ten thousand entries takes a handful of calls.
constexpr std::size_t dirent_buffer_size = 256 * 1024;

// The record getdents64(2) fills; the kernel's struct linux_dirent64.
struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

bool names_directory(int dir_fd, const char* name, unsigned char type)
{
    if (type == DT_DIR) {
        return true;
    }
    if (type != DT_UNKNOWN && type != DT_LNK) {
        return false;
    }

    // A link to a directory is listed as one, as a visitor would follow it.
    struct stat st {};

    return ::fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

constexpr std::array<bool, 256> make_link_safe()
{
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c) {
        t[static_cast<std::size_t>(c)] = true;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        t[static_cast<std::size_t>(c)] = true;
    }
    for (int c = '0'; c <= '9'; ++c) {
        t[static_cast<std::size_t>(c)] = true;
    }
    for (const char c : std::string_view("-._~$&+,/:;=@")) {
        t[static_cast<unsigned char>(c)] = true;
    }
    return t;
}

constexpr auto link_safe = make_link_safe();

void append_html_escaped(std::string& out, std::string_view s)
{
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
}

} // namespace

std::error_code read_directory(int fd, std::vector<directory_entry>& out)
{
    // Start from the beginning even if the descriptor was read before.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return {errno, std::generic_category()};
    }
    const auto buffer = std::make_unique<char[]>(dirent_buffer_size);
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer.get(), dirent_buffer_size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {errno, std::generic_category()};
        }
        if (n == 0) {
            return {};
        }
        for (long pos = 0; pos < n;) {
            const auto* d = reinterpret_cast<const linux_dirent64*>(buffer.get() + pos);
            pos += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            out.push_back({std::string(name), names_directory(fd, name, d->d_type)});
        }
    }
}

void sort_entries(std::vector<directory_entry>& entries)
{
    std::sort(entries.begin(), entries.end(),
              [](const directory_entry& a, const directory_entry& b) { return a.name < b.name; });
}

void append_link_target(std::string& out, std::string_view name)
{
    const auto first_segment = name.substr(0, name.find('/'));
    if (first_segment.find(':') != std::string_view::npos) {
        out += "./";
    }
    constexpr std::string_view hex = "0123456789ABCDEF";
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (link_safe[u]) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
    }
}

std::string listing_body(std::span<const directory_entry> entries)
{
    constexpr std::string_view head = "<!doctype html>\n"
                                      "<meta name=\"viewport\" content=\"width=device-width\">\n"
                                      "<pre>\n";
    constexpr std::string_view tail = "</pre>\n";
    std::size_t reserve = head.size() + tail.size();
    for (const auto& e : entries) {
        // Room for the line with light escaping; the string grows if a name needs more.
        reserve += 2 * e.name.size() + 24;
    }
    std::string body;
    body.reserve(reserve);
    body += head;
    std::string name;
    for (const auto& e : entries) {
        name.assign(e.name);
        if (e.is_directory) {
            name += '/';
        }
        body += "<a href=\"";
        append_link_target(body, name);
        body += "\">";
        append_html_escaped(body, name);
        body += "</a>\n";
    }
    body += tail;
    return body;
}

} // namespace web::files
