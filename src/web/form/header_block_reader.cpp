#include "web/form/header_block_reader.hpp"

#include "web/http/chars.hpp"

#include <algorithm>

namespace web::form {

namespace chars = http::chars;

namespace {

// A string that grows past this gets room at once for the longest it may grow to.
constexpr std::size_t long_string = std::size_t{1024} * 1024;

// The most room taken at once for one long string; beyond it the string grows by doubling.
constexpr std::size_t max_string_room = std::size_t{64} * 1024 * 1024;

} // namespace

void reserve_growing(std::string& s, std::size_t more, std::int64_t limit)
{
    std::size_t need = s.size() + more;
    if (need <= s.capacity()) {
        return;
    }
    std::size_t room = std::max(need, 2 * s.capacity());
    if (room > long_string && limit > 0) {
        room = std::max(room, std::min(static_cast<std::size_t>(limit) + 2, max_string_room));
    }
    s.reserve(room);
}

void header_block_reader::start(std::int64_t form_budget, std::int64_t lines_left)
{
    fields_.clear();
    names_.clear();
    budget_ = form_budget - header_overhead;
    lines_left_ = lines_left;
    at_line_start_ = true;
    line_.clear();
    field_.clear();
    has_field_ = false;
}

form_error header_block_reader::start_line(char first)
{
    if (chars::is(first, chars::byte_class::ows)) {
        if (!has_field_) {
            return form_error::malformed_header; // a block cannot start with a folded line
        }
        line_continues_ = true;
    } else {
        if (has_field_) {
            if (form_error e = finish_field(); e != form_error::none) {
                return e;
            }
        }
        line_continues_ = false;
    }
    line_limit_ = budget_;
    line_.clear();
    at_line_start_ = false;
    return form_error::none;
}

form_error header_block_reader::read(std::string_view bytes, bool line_ends, bool& complete)
{
    complete = false;
    reserve_growing(line_, bytes.size(), line_limit_);
    line_.append(bytes);

    // The form budget also bounds one line: a line as long as what remains cannot fit.
    std::size_t length = line_.size();
    if (length > 0 && line_.back() == '\r') {
        --length;
    }
    if (length > 0 && (line_limit_ < 0 || static_cast<std::int64_t>(length) >= line_limit_)) {
        return form_error::too_large;
    }
    if (!line_ends) {
        return form_error::none;
    }
    if (!line_.empty() && line_.back() == '\r') {
        line_.pop_back();
    }
    at_line_start_ = true;
    if (line_continues_) {
        // An obsolete folded line (RFC 5322 section 3.2.2) joins the field with one space.
        std::string_view folded = chars::trim(line_, chars::byte_class::ows_crlf);
        reserve_growing(field_, folded.size() + 1, line_limit_);
        field_.push_back(' ');
        field_.append(folded);
        if (line_.capacity() > long_string) {
            std::string().swap(line_);
        }
        if (static_cast<std::int64_t>(field_.size() - field_first_line_) > line_limit_ + 1) {
            return form_error::too_large; // its value alone exceeds what remains
        }
        return form_error::none;
    }
    if (line_.empty()) {
        complete = true;
        return form_error::none;
    }
    // The line becomes the field in place: a long line is not copied.
    std::string_view trimmed = chars::trim(line_, chars::byte_class::ows_crlf);
    const auto first = static_cast<std::size_t>(trimmed.data() - line_.data());
    line_.resize(first + trimmed.size());
    line_.erase(0, first);
    field_ = std::move(line_);
    line_ = std::string();
    field_first_line_ = field_.size();
    has_field_ = true;
    return form_error::none;
}

form_error header_block_reader::finish_field()
{
    has_field_ = false;
    std::string_view kv = field_;
    std::size_t colon = kv.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return form_error::malformed_header;
    }
    std::string_view name = kv.substr(0, colon);
    std::string_view value = kv.substr(colon + 1);
    // Field names are tokens (RFC 9110 section 5.6.2); values hold HTAB, SP, VCHAR, obs-text.
    if (!std::all_of(name.begin(), name.end(), chars::is_token) ||
        !std::all_of(value.begin(), value.end(),
                     [](char c) { return chars::is(c, chars::byte_class::value_byte); })) {
        return form_error::malformed_header;
    }
    if (--lines_left_ < 0) {
        return form_error::too_many_header_lines;
    }
    value = chars::trim_front(value, chars::byte_class::ows);
    if (names_.insert(chars::to_lower(name)).second) {
        budget_ -= static_cast<std::int64_t>(name.size()) + entry_overhead;
    }
    budget_ -= static_cast<std::int64_t>(value.size());
    if (budget_ < 0) {
        return form_error::too_large;
    }
    // The value moves out of the field in place.
    http::header_field field{std::string(name), {}};
    field_.erase(0, static_cast<std::size_t>(value.data() - field_.data()));
    field.value = std::move(field_);
    field_ = std::string();
    fields_.push_back(std::move(field));
    return form_error::none;
}

// 400 bytes, plus per distinct name its length and 200, plus every value's length.
std::int64_t header_block_reader::budget_size() const
{
    std::int64_t size = header_overhead;
    std::unordered_set<std::string> names;
    for (const http::header_field& f : fields_) {
        if (names.insert(chars::to_lower(f.name)).second) {
            size += static_cast<std::int64_t>(f.name.size()) + entry_overhead;
        }
        size += static_cast<std::int64_t>(f.value.size());
    }
    return size;
}

} // namespace web::form
