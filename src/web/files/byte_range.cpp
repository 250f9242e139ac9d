#include "web/files/byte_range.hpp"

#include "web/http/chars.hpp"
#include "web/os/random.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>

namespace web::files {

namespace {

// The list and its pieces are read leniently: blanks and line ends around a piece or a number.
std::string_view trim(std::string_view s) noexcept
{
    return http::chars::trim(s, http::chars::byte_class::ows_crlf);
}

// A signed decimal 64-bit number, all of `s`; an optional sign in front.
std::optional<std::int64_t> parse_int64(std::string_view s) noexcept
{
    const bool negative = s.starts_with('-');
    if (negative || s.starts_with('+')) {
        s.remove_prefix(1);
    }
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto magnitude = http::chars::parse_decimal(s, negative ? most + 1 : most);
    if (!magnitude) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
}

// One range of the list: nothing when malformed; a zero length when it does not overlap the file.
std::optional<byte_range> parse_piece(std::string_view piece, std::uint64_t size)
{
    const auto dash = piece.find('-');
    if (dash == std::string_view::npos) {
        return std::nullopt;
    }
    const auto start = trim(piece.substr(0, dash));
    const auto end = trim(piece.substr(dash + 1));
    if (start.empty()) {
        // suffix-range: the last n bytes
        if (end.empty() || end.front() == '-') {
            return std::nullopt;
        }
        auto n = parse_int64(end);
        if (!n || *n < 0) {
            return std::nullopt;
        }
        const auto len = std::min(static_cast<std::uint64_t>(*n), size);
        return byte_range{size - len, len};
    }
    auto first = parse_int64(start);
    if (!first || *first < 0) {
        return std::nullopt;
    }
    const auto f = static_cast<std::uint64_t>(*first);
    std::uint64_t last = 0;
    if (end.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else {
        auto l = parse_int64(end);
        if (!l || *l < *first) {
            return std::nullopt;
        }
        last = static_cast<std::uint64_t>(*l);
    }
    if (f >= size) {
        return byte_range{f, 0};
    }
    last = std::min(last, size - 1);
    return byte_range{f, last - f + 1};
}

} // namespace

range_request parse_range(std::string_view value, std::uint64_t size)
{
    range_request r;
    constexpr std::string_view unit = "bytes=";
    if (!value.starts_with(unit)) {
        r.outcome = range_outcome::invalid;
        return r;
    }
    value.remove_prefix(unit.size());

    bool any_piece = false;
    std::uint64_t total = 0;
    while (true) {
        const auto comma = value.find(',');
        const auto piece = trim(value.substr(0, comma));
        if (!piece.empty()) {
            any_piece = true;
            auto range = parse_piece(piece, size);
            if (!range) {
                r.outcome = range_outcome::invalid;
                r.ranges.clear();
                return r;
            }
            if (range->length > 0) {
                r.ranges.push_back(*range);
                // Lengths are each at most size, so the sum only needs watching up to size.
                total = std::min(total + range->length, size + 1);
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }

    if (!any_piece) {
        r.outcome = range_outcome::whole;
    } else if (r.ranges.empty()) {
        // An empty file overlaps nothing, yet there is nothing to refuse: send it whole.
        r.outcome = size == 0 ? range_outcome::whole : range_outcome::no_overlap;
    } else if (total > size) {
        // Asking for more than the file in pieces is better answered with the file itself.
        r.outcome = range_outcome::whole;
        r.ranges.clear();
    } else {
        r.outcome = range_outcome::partial;
    }
    return r;
}

std::string content_range(const byte_range& r, std::uint64_t size)
{
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) + "/" +
           std::to_string(size);
}

std::string unsatisfied_content_range(std::uint64_t size)
{
    return "bytes */" + std::to_string(size);
}

std::string random_boundary()
{
    std::array<unsigned char, 30> bytes{};
    os::random_bytes(std::as_writable_bytes(std::span(bytes)));
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out.push_back(http::chars::lower_hex[b >> 4]);
        out.push_back(http::chars::lower_hex[b & 0x0F]);
    }
    return out;
}

multipart_body::multipart_body(std::vector<byte_range> ranges, std::uint64_t size,
                               std::string_view part_type, std::string boundary)
    : ranges_(std::move(ranges)), size_(size), part_type_(part_type), boundary_(std::move(boundary))
{
    // The heads are formed here only to be counted, so that their form is written down once.
    std::uint64_t total = tail().size();
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
        total += part_head(i).size() + ranges_[i].length;
    }
    content_length_ = total;
}

std::string multipart_body::content_type() const
{
    return "multipart/byteranges; boundary=" + boundary_;
}

std::string multipart_body::part_head(std::size_t i) const
{
    std::string head;
    head.reserve(96 + boundary_.size() + part_type_.size());
    if (i != 0) {
        head += "\r\n";
    }
    head += "--";
    head += boundary_;
    head += "\r\nContent-Range: ";
    head += content_range(ranges_[i], size_);
    head += "\r\nContent-Type: ";
    head += part_type_;
    head += "\r\n\r\n";
    return head;
}

std::string multipart_body::tail() const
{
    return "\r\n--" + boundary_ + "--\r\n";
}

} // namespace web::files
