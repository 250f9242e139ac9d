#pragma once

// A push parser for multipart/form-data bodies (RFC 2046 section 5.1, RFC 7578):
//
//   body      = preamble-lines delimiter-line part *( CRLF delimiter-line part ) CRLF close-line
//   delimiter = "--" boundary *( SP / HTAB ) CRLF      (a bare LF on the first one: LF mode)
//   close     = "--" boundary "--" *( SP / HTAB ) [ CRLF / LF ]
//   part      = *( header-line ) CRLF content
//
// Content ends at CRLF "--" boundary followed by "--" or by padding and CRLF; anything else after
// such a match is content. The body is fed as it arrives, so memory stays within the form's
// budgets whatever its size: file content beyond the file-memory budget streams to a spill file.
//
// What the form holds in memory is also charged to a process-wide pool (memory_pool): file
// contents by the content store; text values and part headers here, beyond a small floor that
// every form may hold. A file content or a text value that the pool has no room for goes to the
// spill file (a text value is read back once the body is complete, from the pool's reserve); a
// part header that it has no room for fails the form as too large.
//
// Parsing never waits on the disk by itself: commit() stops where the next step would write to
// or create the spill file, and disk_work() goes on from there where waiting is fine. So an event
// loop parses, and a thread made for waiting does what touches the spill file.
//
// Budgets, per part in this order: the header block (lines from the header-line allowance; 400
// bytes plus, per distinct name, its length plus 200, plus each value's length from the form
// budget); the part count; the name (length plus 200); a text value's length; a file part's
// header size counted as above plus 300, its header lines off the allowance, and its content
// length off both budgets when it stays in memory (content_store keeps the contents).

#include "web/form/content_store.hpp"
#include "web/form/form_error.hpp"
#include "web/form/header_block_reader.hpp"
#include "web/form/memory_pool.hpp"
#include "web/form/query.hpp"
#include "web/form/quoted_printable.hpp"
#include "web/form/spill_file.hpp"
#include "web/http/byte_window.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace web::form {

/// The limits of one multipart form. The defaults are the platform's; `file_memory` is the
/// caller's memory limit.
struct multipart_limits {
    std::int64_t max_parts = 1000;
    std::int64_t max_header_lines = 10000;
    /// File content kept in memory, in total.
    std::int64_t file_memory = std::int64_t{32} * 1024 * 1024;
    /// Form budget = file_memory + extra_memory.
    std::int64_t extra_memory = std::int64_t{10} * 1024 * 1024;
    std::string temp_dir{};      ///< spill file directory; "" for the default
    memory_pool* pool = nullptr; ///< the ceiling shared with other forms; null: the process's
    /// Text values and part headers that the form may hold whatever the pool holds: far more
    /// than ordinary fields take, so that those never depend on what other requests hold.
    std::int64_t memory_floor = std::int64_t{64} * 1024;
    /// The body's declared length, or -1 when it is not known beforehand. A body longer than
    /// `file_memory` keeps only small file contents in memory (content_store).
    std::int64_t body_length = -1;
};

/// A parsed multipart form.
struct multipart_form {
    form_values values;                                               ///< text parts
    std::map<std::string, std::vector<file_part>, std::less<>> files; ///< file parts
    std::shared_ptr<spill_file> spill; ///< the request's spill file, if one was made
    /// The share of the memory pool that the text values and the file parts' headers hold.
    std::shared_ptr<const memory_share> share;

    /// The first file part named `name`, or nothing.
    [[nodiscard]] const file_part* first_file(std::string_view name) const;
};

class multipart_parser {
public:
    /// `boundary` must not be empty.
    explicit multipart_parser(std::string_view boundary, multipart_limits limits = {});
    ~multipart_parser();
    multipart_parser(const multipart_parser&) = delete;
    multipart_parser& operator=(const multipart_parser&) = delete;

    /// Room for the next body bytes: read into it, then commit() how many were read.
    [[nodiscard]] std::span<char> prepare();

    /// Parses `n` bytes written at the start of prepare()'s span, up to where the spill file is
    /// needed: call disk_work() before the next prepare() when needs_disk() says so.
    form_error commit(std::size_t n);

    /// True when disk_work() has something to do: parsing that stopped at the spill file, or the
    /// spill file of a failed body to remove.
    [[nodiscard]] bool needs_disk() const noexcept { return paused_ || to_remove_ != nullptr; }

    /// Does what needs_disk() announced, and reads back the text values that lie in the spill
    /// file once reserve_for_values() succeeded. Waits on the disk.
    form_error disk_work();

    /// Copies `bytes` in and parses them, doing the disk work as it comes (waits on the disk).
    form_error feed(std::string_view bytes);

    /// The body ended: an error unless the closing delimiter was seen.
    form_error finish();

    /// The body could not be read: fails with `reason`.
    void abort(form_error reason);

    /// Bytes of text values that went to the spill file, once done(): reserve_for_values(), then
    /// disk_work() reads them back into the form.
    [[nodiscard]] std::int64_t spilled_value_bytes() const noexcept
    {
        return done() ? spilled_value_bytes_ : 0;
    }

    /// Takes the memory for the spilled text values from the pool, its reserve included; false
    /// while the pool has no room for them.
    [[nodiscard]] bool reserve_for_values();

    /// True once the closing delimiter was seen; later bytes (the epilogue) are ignored.
    [[nodiscard]] bool done() const noexcept { return state_ == state::done; }

    [[nodiscard]] form_error error() const noexcept { return error_; }

    /// The form, after finish() succeeded.
    [[nodiscard]] multipart_form take_form();

private:
    enum class state {
        preamble_line, // at the start of a line before the first delimiter
        preamble_skip, // in a line before the first delimiter that is not one
        header_block,  // in a part's header block
        content,       // in part content
        close_padding, // after "--" boundary "--": transport padding
        close_cr,      // after the padding and CR of the closing line
        done,          // after the closing line: the epilogue is ignored
        failed,
    };

    enum class line_mode { unknown, crlf, lf };

    enum class tail { next_part, close, content, need_more };

    enum class sink { discard, text, file };

    void run();
    bool step();
    bool pause();
    bool step_preamble_line();
    bool step_preamble_skip();
    bool step_header_block();
    bool step_content();
    [[nodiscard]] bool content_needs_disk() const noexcept;
    bool step_close(char c);

    tail classify_tail(std::string_view rest, std::size_t& length);
    void start_header_block();
    bool begin_part();
    bool content_bytes(std::string_view bytes);
    bool sink_bytes(std::string_view bytes);
    bool text_bytes(std::string_view bytes);
    bool end_part();
    [[nodiscard]] bool charge(std::size_t more = 0) noexcept;
    void read_back_values();
    void fail(form_error e);

    // Configuration.
    std::string dash_boundary_;    // "--" boundary
    std::string nl_dash_boundary_; // line end, "--", boundary; set with the line mode
    multipart_limits limits_;
    line_mode mode_ = line_mode::unknown;

    // The input window, which grows while reads fill it.
    http::byte_window window_;
    std::size_t max_capacity_ = 0;
    std::size_t last_room_ = 0; // what the last prepare() offered
    bool grow_ = false;         // the last commit filled the window

    state state_ = state::preamble_line;
    form_error error_ = form_error::none;
    bool disk_allowed_ = false;             // within disk_work()
    bool paused_ = false;                   // stopped before a step that needs the spill file
    std::shared_ptr<spill_file> to_remove_; // of a failed body

    // Memory charged to the pool besides file contents.
    std::shared_ptr<memory_share> share_;
    std::int64_t block_held_ = 0;   // the header block being read
    std::int64_t headers_held_ = 0; // file parts' headers, kept with the form
    std::int64_t values_held_ = 0;  // text values kept in memory
    std::int64_t read_back_ = 0;    // taken for the spilled text values

    // Budgets left.
    std::int64_t parts_left_;
    std::int64_t header_lines_left_;
    std::int64_t form_budget_;

    header_block_reader header_; // of the part being read

    // The part being read.
    sink sink_ = sink::discard;
    bool content_start_ = false;
    bool text_spilled_ = false;                    // the text value went to the spill file
    std::optional<quoted_printable_decoder> qp_{}; // of a quoted-printable content
    std::string decoded_;
    std::string name_;
    std::string text_;             // the text value, while in memory
    std::int64_t text_length_ = 0; // its length so far
    file_part file_;

    // Text values that lie in the spill file: placeholders in form_.values until read back.
    struct spilled_value {
        std::string name;
        std::size_t index; // among the values of `name`
        file_part where;
    };

    std::vector<spilled_value> spilled_values_;
    std::int64_t spilled_value_bytes_ = 0;

    content_store contents_;
    multipart_form form_;
};

} // namespace web::form
