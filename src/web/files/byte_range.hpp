#pragma once

// Byte ranges of a file (RFC 9110 sections 14.1 to 14.6):
//
//   Range        = "bytes=" one-range *( "," one-range )     (empty pieces are skipped)
//   one-range    = first "-" [ last ]  /  "-" suffix-length
//
// and the multipart/byteranges body that carries several of them (RFC 9110 section 14.6):
//
//   --BOUNDARY CRLF
//   Content-Range: bytes 0-0/100 CRLF
//   Content-Type: text/plain; charset=utf-8 CRLF
//   CRLF
//   <bytes 0-0>
//   CRLF --BOUNDARY CRLF
//   ...
//   CRLF --BOUNDARY-- CRLF

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web::files {

/// `length` bytes of a file from `first`.
struct byte_range {
    std::uint64_t first = 0;
    std::uint64_t length = 0;

    friend bool operator==(const byte_range&, const byte_range&) = default;
};

/// What a Range field asks of a file of a given size.
enum class range_outcome {
    whole,      // no usable range: send the whole file with 200
    partial,    // send `ranges` with 206
    invalid,    // 416 "invalid range"
    no_overlap, // 416 "invalid range: failed to overlap", Content-Range "bytes */size"
};

struct range_request {
    range_outcome outcome = range_outcome::whole;
    std::vector<byte_range> ranges; // when partial, in request order, neither sorted nor merged
};

/// Reads a Range value against a file of `size` bytes.
[[nodiscard]] range_request parse_range(std::string_view value, std::uint64_t size);

/// "bytes FIRST-LAST/SIZE" (Content-Range of a partial reply).
[[nodiscard]] std::string content_range(const byte_range& r, std::uint64_t size);

/// "bytes */SIZE" (Content-Range of the no-overlap 416).
[[nodiscard]] std::string unsatisfied_content_range(std::uint64_t size);

/// A boundary of 60 lower-case hexadecimal digits from 30 random bytes (os::random_bytes).
[[nodiscard]] std::string random_boundary();

/// The body of a reply with several ranges: part heads are formed as they are sent (and once
/// before, to count them), and the length is known before the first byte goes out.
class multipart_body {
public:
    multipart_body(std::vector<byte_range> ranges, std::uint64_t size, std::string_view part_type,
                   std::string boundary);

    /// "multipart/byteranges; boundary=..."
    [[nodiscard]] std::string content_type() const;

    /// The exact number of body bytes.
    [[nodiscard]] std::uint64_t content_length() const noexcept { return content_length_; }

    [[nodiscard]] std::size_t part_count() const noexcept { return ranges_.size(); }

    [[nodiscard]] const byte_range& range(std::size_t i) const { return ranges_[i]; }

    /// The delimiter and header lines that go before the bytes of part `i`.
    [[nodiscard]] std::string part_head(std::size_t i) const;

    /// The close delimiter after the last part.
    [[nodiscard]] std::string tail() const;

private:
    std::vector<byte_range> ranges_;
    std::uint64_t size_;
    std::string part_type_;
    std::string boundary_;
    std::uint64_t content_length_ = 0;
};

} // namespace web::files
