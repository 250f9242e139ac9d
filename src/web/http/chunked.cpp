#include "web/http/chunked.hpp"

#include "web/http/chars.hpp"

#include <algorithm>

namespace web::http {

chunked_decoder::step chunked_decoder::next(std::string_view input, std::size_t max_data)
{
    if (max_data == 0) {
        max_data = 1;
    }
    std::size_t i = 0;
    const std::size_t n = input.size();
    auto fail = [&] {
        state_ = state::error;
        return step{status::error, 0, {}};
    };
    // Counts one byte of a chunk-size line against its limit.
    auto size_line_byte = [&] { return ++line_ <= max_size_line; };
    // Counts one byte of the trailer section against its limit.
    auto trailer_byte = [&] { return ++trailer_bytes_ <= max_trailer_; };
    // The chunk-size line is over: a size of zero is the last-chunk.
    auto end_size_line = [&] {
        line_ = 0;
        digits_ = 0;
        state_ = size_ == 0 ? state::trailer_start : state::data;
    };

    while (true) {
        if (state_ == state::done) {
            return {status::done, i, {}};
        }
        if (state_ == state::error) {
            return fail();
        }
        if (state_ == state::data) {
            if (i == n) {
                return {status::need_more, i, {}};
            }
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>({n - i, size_, max_data}));
            std::string_view data = input.substr(i, take);
            size_ -= take;
            if (size_ == 0) {
                state_ = state::data_cr;
            }
            return {status::data, i + take, data};
        }
        if (i == n) {
            return {status::need_more, i, {}};
        }
        const char c = input[i++];
        switch (state_) {
        case state::size: {
            int v = chars::hex_value(c);
            if (v >= 0) {
                // 16 hex digits fill 64 bits; more than that (after leading zeros) overflows.
                if ((size_ >> 60) != 0 || !size_line_byte()) {
                    return fail();
                }
                size_ = (size_ << 4) | static_cast<std::uint64_t>(v);
                ++digits_;
                break;
            }
            if (digits_ == 0) {
                return fail();
            }
            state_ = state::size_ows;
            --i; // look at this byte again as what follows the digits
            break;
        }
        case state::size_ows:
            if (chars::is(c, chars::byte_class::ows)) {
                if (!size_line_byte()) {
                    return fail();
                }
            } else if (c == ';') {
                if (!size_line_byte()) {
                    return fail();
                }
                state_ = state::extension;
            } else if (c == '\r') {
                state_ = state::size_lf;
            } else if (c == '\n') {
                end_size_line();
            } else {
                return fail();
            }
            break;
        case state::extension:
            if (c == '\r') {
                state_ = state::size_lf;
            } else if (c == '\n') {
                end_size_line();
            } else if (!chars::is(c, chars::byte_class::value_byte) || !size_line_byte()) {
                return fail();
            }
            break;
        case state::size_lf:
            if (c != '\n') {
                return fail();
            }
            end_size_line();
            break;
        case state::data_cr:
            // Only CRLF ends chunk data (RFC 9112 section 7.1). A bare LF here would let a chunk
            // declared one byte longer than its data pass, its CR taken as data: a front end
            // that reads the coding strictly would see another body, and another request after.
            if (c != '\r') {
                return fail();
            }
            state_ = state::data_lf;
            break;
        case state::data_lf:
            if (c != '\n') {
                return fail();
            }
            state_ = state::size;
            break;
        case state::trailer_start:
            if (!trailer_byte()) {
                return fail();
            }
            if (c == '\r') {
                state_ = state::final_lf;
            } else if (c == '\n') {
                state_ = state::done;
            } else {
                state_ = state::trailer_line;
            }
            break;
        case state::trailer_line:
            // Trailer fields are not used: the line is only counted and passed over.
            if (!trailer_byte()) {
                return fail();
            }
            if (c == '\n') {
                state_ = state::trailer_start;
            }
            break;
        case state::final_lf:
            if (!trailer_byte()) {
                return fail();
            }
            if (c != '\n') {
                return fail();
            }
            state_ = state::done;
            break;
        case state::data:
        case state::done:
        case state::error:
            break; // handled above
        }
    }
}

} // namespace web::http
