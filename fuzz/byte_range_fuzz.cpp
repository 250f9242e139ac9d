// Range values against files of any size, and the multipart/byteranges body built from them.
//
// Input: byte 0 picks a shift and bytes 1-8 a number, together the file size (from 0 to 2^63-1,
// small sizes often); the rest is the Range value. Invariants: every range sent lies within the
// file and has bytes; the ranges sent add up to at most the file; written back as a Range value
// they read the same; their Content-Range lines name them; the declared length of the multipart
// body is the length of what is sent.
#include "fuzz_support.hpp"
#include "web/files/byte_range.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using fuzz::check;
using namespace web::files;

std::uint64_t read_decimal(std::string_view s)
{
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    check(ec == std::errc() && end == s.data() + s.size());
    return v;
}

// "bytes FIRST-LAST/SIZE" names exactly `r` of a file of `size` bytes.
void check_content_range(const byte_range& r, std::uint64_t size)
{
    const std::string line = content_range(r, size);
    constexpr std::string_view unit = "bytes ";
    check(line.starts_with(unit));
    const std::string_view rest = std::string_view(line).substr(unit.size());
    const auto dash = rest.find('-');
    const auto slash = rest.find('/');
    check(dash != std::string_view::npos && slash != std::string_view::npos && dash < slash);
    check(read_decimal(rest.substr(0, dash)) == r.first);
    check(read_decimal(rest.substr(dash + 1, slash - dash - 1)) == r.first + r.length - 1);
    check(read_decimal(rest.substr(slash + 1)) == size);
}

void check_multipart(const range_request& req, std::uint64_t size)
{
    // A fixed boundary: random_boundary() would make the run depend on more than the input.
    const std::string boundary(60, 'b');
    const multipart_body body(req.ranges, size, "text/plain; charset=utf-8", boundary);
    check(body.part_count() == req.ranges.size());
    check(body.content_type() == "multipart/byteranges; boundary=" + boundary);
    std::uint64_t sent = 0;
    for (std::size_t i = 0; i < body.part_count(); ++i) {
        check(body.range(i) == req.ranges[i]);
        const std::string head = body.part_head(i);
        const std::string opening = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
        check(head.starts_with(opening));
        check(head.find("\r\nContent-Range: " + content_range(req.ranges[i], size) + "\r\n") !=
              std::string::npos);
        check(head.ends_with("\r\n\r\n"));
        sent += head.size() + req.ranges[i].length;
    }
    sent += body.tail().size();
    check(body.tail() == "\r\n--" + boundary + "--\r\n");
    check(body.content_length() == sent);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::input in(data, size);
    const unsigned shift = in.byte() % 64;
    // A file's size is an off_t: at most 2^63-1.
    const std::uint64_t file_size = (in.number(8) >> shift) & INT64_MAX;
    const std::string_view value = in.rest();

    const range_request req = parse_range(value, file_size);
    if (!value.starts_with("bytes=")) {
        check(req.outcome == range_outcome::invalid);
    }
    if (req.outcome != range_outcome::partial) {
        check(req.ranges.empty());
        // An empty file has nothing to overlap and nothing to refuse.
        check(req.outcome != range_outcome::no_overlap || file_size > 0);
        return 0;
    }

    check(!req.ranges.empty());
    std::uint64_t total = 0;
    std::string again = "bytes=";
    for (const byte_range& r : req.ranges) {
        check(r.length > 0);
        check(r.first < file_size);
        check(r.length <= file_size - r.first);
        total += r.length;
        check(total <= file_size);
        check_content_range(r, file_size);
        if (again.size() > 6) {
            again += ',';
        }
        again += std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1);
    }

    // Written back, the ranges read the same.
    const range_request round = parse_range(again, file_size);
    check(round.outcome == range_outcome::partial && round.ranges == req.ranges);

    // A range up to the end of the file reads the same as the suffix of its length.
    const byte_range& last = req.ranges.back();
    if (last.first + last.length == file_size) {
        const range_request suffix =
            parse_range("bytes=-" + std::to_string(last.length), file_size);
        check(suffix.outcome == range_outcome::partial && suffix.ranges.size() == 1 &&
              suffix.ranges[0] == last);
    }

    check_multipart(req, file_size);
    return 0;
}
