#pragma once

// The header block of one multipart body part (RFC 2046 section 5.1.1, RFC 7578 section 4.8), read
// line by line as the body arrives:
//
//   header-block = *( field-line / folded-line ) line-end
//   field-line   = field-name ":" OWS field-value line-end
//   folded-line  = 1*( SP / HTAB ) text line-end      (obsolete: joins the field before it)
//   line-end     = CRLF / LF
//
// Fields are kept as they are read rather than in a header_map, so that a long value is moved,
// never copied: a block costs about its size. The block is bounded by what the form budget has
// left (a line as long as what remains cannot fit) and by the header-line allowance.

#include "web/form/form_error.hpp"
#include "web/http/header_map.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace web::form {

/// What a header block costs the form budget beyond its values: 400 bytes, plus per distinct name
/// its length and entry_overhead. Each named entry of the form costs entry_overhead too.
inline constexpr std::int64_t header_overhead = 400;
inline constexpr std::int64_t entry_overhead = 200;

/// Makes room in `s` for `more` bytes, for a string that may grow to `limit` bytes: once long,
/// it gets room at once for all it may take (capacity never written costs address space only),
/// so that it is not copied again and again as it grows.
void reserve_growing(std::string& s, std::size_t more, std::int64_t limit);

class header_block_reader {
public:
    /// Starts a block that may take what `form_budget` has left and `lines_left` field lines.
    void start(std::int64_t form_budget, std::int64_t lines_left);

    /// True before the first byte of a line: start_line() comes before its bytes.
    [[nodiscard]] bool at_line_start() const noexcept { return at_line_start_; }

    /// Begins a line whose first byte is `first` (its line end when it is empty): a line that
    /// does not fold ends the field before it. Returns why the block is refused, or none.
    [[nodiscard]] form_error start_line(char first);

    /// Reads `bytes` of the current line; `line_ends`: its LF follows them. Sets `complete` when
    /// the line was the empty one that ends the block. Returns why the block is refused, or none.
    [[nodiscard]] form_error read(std::string_view bytes, bool line_ends, bool& complete);

    /// The fields of a complete block, in order.
    [[nodiscard]] std::vector<http::header_field>& fields() noexcept { return fields_; }

    /// What the block's fields cost the form budget (header_overhead and entry_overhead).
    [[nodiscard]] std::int64_t budget_size() const;

    /// Drops the fields.
    void clear() noexcept { fields_.clear(); }

private:
    form_error finish_field();

    std::vector<http::header_field> fields_;
    std::unordered_set<std::string> names_; // lower-cased, to count distinct names once
    std::int64_t budget_ = 0;               // what the form budget has left for the block
    std::int64_t lines_left_ = 0;
    bool at_line_start_ = true;
    std::string line_; // the physical line being read
    std::int64_t line_limit_ = 0;
    bool line_continues_ = false; // the line folds into the field before it
    std::string field_;           // the logical field line being assembled
    std::size_t field_first_line_ = 0;
    bool has_field_ = false;
};

} // namespace web::form
