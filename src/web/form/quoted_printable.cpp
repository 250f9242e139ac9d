#include "web/form/quoted_printable.hpp"

#include "web/http/chars.hpp"

namespace web::form {

namespace chars = http::chars;

namespace {

constexpr bool is_run_byte(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r';
}

} // namespace

bool quoted_printable_decoder::decode(std::string_view in, std::string& out)
{
    for (const char c : in) {
        switch (state_) {
        case state::text:
            break; // handled below
        case state::blank_run:
            if (is_run_byte(c)) {
                if (held_.size() >= max_held) {
                    return false;
                }
                held_.push_back(c);
                continue;
            }
            if (c == '\n') {
                // Trailing white space goes; the line end stays as it was sent.
                out.append(held_.back() == '\r' ? "\r\n" : "\n");
                held_.clear();
                state_ = state::text;
                continue;
            }
            out.append(held_);
            held_.clear();
            state_ = state::text;
            break;
        case state::equals:
            if (chars::hex_value(c) >= 0) {
                hex_ = c;
                state_ = state::equals_hex;
                continue;
            }
            if (is_run_byte(c)) {
                held_.assign(1, c);
                state_ = state::soft_break;
                continue;
            }
            state_ = state::text;
            if (c == '\n') {
                continue; // soft line break
            }
            out.push_back('=');
            break;
        case state::equals_hex:
            state_ = state::text;
            if (int lo = chars::hex_value(c); lo >= 0) {
                out.push_back(static_cast<char>(chars::hex_value(hex_) * 16 + lo));
                continue;
            }
            out.push_back('=');
            out.push_back(hex_);
            break;
        case state::soft_break:
            if (is_run_byte(c)) {
                if (held_.size() >= max_held) {
                    return false;
                }
                held_.push_back(c);
                continue;
            }
            state_ = state::text;
            if (c == '\n') {
                held_.clear();
                continue;
            }
            out.push_back('=');
            out.append(held_);
            held_.clear();
            break;
        }
        // state_ is text: c is an ordinary byte, or the first byte after a pending sequence.
        if (c == '=') {
            state_ = state::equals;
        } else if (is_run_byte(c)) {
            held_.assign(1, c);
            state_ = state::blank_run;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

void quoted_printable_decoder::finish(std::string& out)
{
    if (state_ == state::equals_hex) {
        out.push_back('=');
        out.push_back(hex_);
    }
    // Trailing white space, a lone "=" and a soft break at the very end are dropped.
    held_.clear();
    state_ = state::text;
}

} // namespace web::form
