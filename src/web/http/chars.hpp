#pragma once

// Byte classes shared by the parsers of this directory (RFC 9110 section 5.6.2, RFC 3986
// section 2). Internal to web/http.

#include <array>
#include <cstdint>

namespace web::http::chars {

namespace detail {

enum : std::uint8_t {
    token = 1,      // tchar of RFC 9110 section 5.6.2
    path_keep = 2,  // stays as it is in an escaped path
    path_extra = 4, // may also stand unescaped in a received path
    host_byte = 8,  // may stand in a Host field value
    authority = 16, // may stand in the host or userinfo of an authority
};

consteval std::array<std::uint8_t, 256> make_table()
{
    std::array<std::uint8_t, 256> t{};
    auto set = [&](const char* s, std::uint8_t bit) {
        for (; *s != '\0'; ++s) {
            t[static_cast<unsigned char>(*s)] |= bit;
        }
    };
    constexpr const char* alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    set(alnum, token | path_keep | host_byte | authority);
    set("!#$%&'*+-.^_`|~", token);
    set("-_.~$&+,/:;=@", path_keep);
    set("!$&'()*+,;=:@[]%", path_extra);
    set("!$%&'()*+,-.:;=[]_~", host_byte);
    set("-_.~!$&'()*+,;=:[]<>\"%", authority);
    return t;
}

inline constexpr std::array<std::uint8_t, 256> table = make_table();

} // namespace detail

constexpr bool is(char c, std::uint8_t bit) noexcept
{
    return (detail::table[static_cast<unsigned char>(c)] & bit) != 0;
}

constexpr bool is_token(char c) noexcept
{
    return is(c, detail::token);
}

constexpr bool is_path_keep(char c) noexcept
{
    return is(c, detail::path_keep);
}

constexpr bool is_path_extra(char c) noexcept
{
    return is(c, detail::path_extra);
}

constexpr bool is_host_byte(char c) noexcept
{
    return is(c, detail::host_byte);
}

constexpr bool is_authority(char c) noexcept
{
    return is(c, detail::authority);
}

/// A control byte: 0x00-0x1F or 0x7F.
constexpr bool is_ctl(char c) noexcept
{
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

constexpr bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

constexpr bool is_alpha(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/// The value of a hexadecimal digit, or -1.
constexpr int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

inline constexpr char upper_hex[] = "0123456789ABCDEF";

} // namespace web::http::chars
