#pragma once

// Byte classes and small text helpers for every layer: the character sets of the grammars this
// service reads (RFC 9110 section 5.6, RFC 3986 section 2, RFC 2045 section 5.1), ASCII case,
// hexadecimal digits and trimming. Everything here works on bytes: letters are ASCII letters
// only, and bytes at or above 0x80 belong to no class but those that say so.

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace web::http::chars {

/// A named set of bytes; `is` tests membership.
enum class byte_class : std::uint16_t {
    token = 1U << 0,        ///< tchar (RFC 9110 section 5.6.2)
    mime_token = 1U << 1,   ///< token of RFC 2045 section 5.1 (its tspecials leave out "{" "}")
    path_keep = 1U << 2,    ///< stays as it is in an escaped path
    path_extra = 1U << 3,   ///< may also stand unescaped in a received path
    host_byte = 1U << 4,    ///< may stand in a Host field value
    authority = 1U << 5,    ///< may stand in the host or userinfo of an authority; so may any
                            ///< byte at or above 0x80, as a name may arrive in UTF-8
    scheme = 1U << 6,       ///< may follow the first letter of a URI scheme (RFC 3986 section 3.1)
    ascii = 1U << 7,        ///< below 0x80
    not_ctl = 1U << 8,      ///< neither a control byte (0x00-0x1F) nor DEL
    value_byte = 1U << 9,   ///< HTAB, SP, VCHAR, obs-text: may stand in a field value
    ows = 1U << 10,         ///< SP, HTAB: RFC 9110 OWS, around field values and list members
    ows_crlf = 1U << 11,    ///< OWS, CR, LF: for lines that may still hold their end (multipart
                            ///< header lines, mime.types of CRLF files); Range lists take them too
    html_space = 1U << 12,  ///< SP, HTAB, LF, FF, CR: white space of the WHATWG standards, which
                            ///< content sniffing follows (no VT)
    ascii_space = 1U << 13, ///< SP, HTAB, LF, VT, FF, CR: C's isspace, around MIME parameters
};

/// The union of two classes.
constexpr byte_class operator|(byte_class a, byte_class b) noexcept
{
    return static_cast<byte_class>(static_cast<std::uint16_t>(a) | static_cast<std::uint16_t>(b));
}

namespace detail {

consteval std::array<std::uint16_t, 256> make_table()
{
    std::array<std::uint16_t, 256> t{};
    auto set = [&](std::string_view s, byte_class k) {
        for (const char c : s) {
            t[static_cast<unsigned char>(c)] |= static_cast<std::uint16_t>(k);
        }
    };
    constexpr std::string_view alnum =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (const auto k : {byte_class::token, byte_class::mime_token, byte_class::path_keep,
                         byte_class::host_byte, byte_class::authority, byte_class::scheme}) {
        set(alnum, k);
    }
    set("!#$%&'*+-.^_`|~", byte_class::token);
    set("!#$%&'*+-.^_`|~{}", byte_class::mime_token);
    set("-_.~$&+,/:;=@", byte_class::path_keep);
    set("!$&'()*+,;=:@[]%", byte_class::path_extra);
    set("!$%&'()*+,-.:;=[]_~", byte_class::host_byte);
    set("-_.~!$&'()*+,;=:[]<>\"%", byte_class::authority);
    set("+-.", byte_class::scheme);
    set(" \t", byte_class::ows);
    set(" \t\r\n", byte_class::ows_crlf);
    set(" \t\n\f\r", byte_class::html_space);
    set(" \t\n\v\f\r", byte_class::ascii_space);
    for (std::size_t b = 0; b < 256; ++b) {
        if (b < 0x80) {
            t[b] |= static_cast<std::uint16_t>(byte_class::ascii);
        } else {
            t[b] |= static_cast<std::uint16_t>(byte_class::authority);
        }
        if (b >= 0x20 && b != 0x7F) {
            t[b] |= static_cast<std::uint16_t>(byte_class::not_ctl);
        }
        if ((b >= 0x20 && b != 0x7F) || b == '\t') {
            t[b] |= static_cast<std::uint16_t>(byte_class::value_byte);
        }
    }
    return t;
}

inline constexpr std::array<std::uint16_t, 256> table = make_table();

} // namespace detail

/// True when `c` belongs to `k` (to one of its classes, for a union).
constexpr bool is(char c, byte_class k) noexcept
{
    return (detail::table[static_cast<unsigned char>(c)] & static_cast<std::uint16_t>(k)) != 0;
}

constexpr bool is_token(char c) noexcept
{
    return is(c, byte_class::token);
}

constexpr bool is_path_keep(char c) noexcept
{
    return is(c, byte_class::path_keep);
}

constexpr bool is_host_byte(char c) noexcept
{
    return is(c, byte_class::host_byte);
}

/// A control byte: 0x00-0x1F or 0x7F.
constexpr bool is_ctl(char c) noexcept
{
    return !is(c, byte_class::not_ctl);
}

constexpr bool is_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

constexpr bool is_alpha(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/// The number `s` writes when it is decimal digits only (1*DIGIT; leading zeros allowed) and no
/// greater than `max`; nothing for anything else: empty, a sign, a blank, or too large.
[[nodiscard]] inline std::optional<std::uint64_t>
parse_decimal(std::string_view s,
              std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) noexcept
{
    std::uint64_t n = 0;
    const char* const end = s.data() + s.size();
    // An unsigned number takes no sign.
    const auto [stop, error] = std::from_chars(s.data(), end, n);
    if (error != std::errc() || stop != end || n > max) {
        return std::nullopt;
    }
    return n;
}

/// The value of a hexadecimal digit (either case), or -1.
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

/// Hexadecimal digits by value: upper case for %XX escapes (RFC 3986 section 2.1), lower case
/// where a format asks for it.
inline constexpr std::string_view upper_hex = "0123456789ABCDEF";
inline constexpr std::string_view lower_hex = "0123456789abcdef";

/// `c` with an ASCII upper-case letter lowered.
constexpr char lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `s` with its ASCII letters lowered.
inline std::string to_lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        c = lower(c);
    }
    return out;
}

/// True when `a` and `b` are equal without regard to ASCII letter case.
constexpr bool equal_fold(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Names mostly arrive spelled as they are looked up: equal bytes are settled at once.
        if (a[i] != b[i] && lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

/// `s` without the leading bytes of `set`.
constexpr std::string_view trim_front(std::string_view s, byte_class set = byte_class::ows) noexcept
{
    while (!s.empty() && is(s.front(), set)) {
        s.remove_prefix(1);
    }
    return s;
}

/// `s` without the leading and trailing bytes of `set`.
constexpr std::string_view trim(std::string_view s, byte_class set = byte_class::ows) noexcept
{
    s = trim_front(s, set);
    while (!s.empty() && is(s.back(), set)) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace web::http::chars
