#include "web/form/multipart.hpp"

#include "web/form/file_name.hpp"
#include "web/form/media_type.hpp"
#include "web/http/chars.hpp"
#include "web/os/descriptor_io.hpp"

#include <algorithm>
#include <cstring>

namespace web::form {

namespace chars = http::chars;

namespace {

// The input window: large enough that reads are large, and always larger than the longest
// stretch the parser must hold back to decide whether a delimiter stands there.
constexpr std::size_t window_size = std::size_t{256} * 1024;

// A body starts with a small window (heap memory that is reused from request to request); the
// window grows to window_size while reads keep filling it.
constexpr std::size_t initial_window_size = std::size_t{16} * 1024;

// Longest transport padding after a boundary; a longer run of blanks is not padding.
constexpr std::size_t max_padding = 4096;

// Per-entry cost of the form budget for a file part, beyond its name's and header's.
constexpr std::int64_t file_overhead = 100;

// The first value of `name` in `header`, or nothing.
const std::string* find_field(const std::vector<http::header_field>& header, std::string_view name)
{
    for (const http::header_field& f : header) {
        if (http::equal_names(f.name, name)) {
            return &f.value;
        }
    }
    return nullptr;
}

} // namespace

const file_part* multipart_form::first_file(std::string_view name) const
{
    auto it = files.find(name);
    if (it == files.end() || it->second.empty()) {
        return nullptr;
    }
    return &it->second.front();
}

multipart_parser::multipart_parser(std::string_view boundary, multipart_limits limits)
    : dash_boundary_("--" + std::string(boundary)), limits_(std::move(limits)),
      share_(std::make_shared<memory_share>(
          limits_.pool != nullptr ? *limits_.pool : memory_pool::process(), limits_.memory_floor)),
      parts_left_(limits_.max_parts), header_lines_left_(limits_.max_header_lines),
      form_budget_(limits_.file_memory + limits_.extra_memory),
      contents_(limits_.file_memory, limits_.temp_dir,
                limits_.pool != nullptr ? *limits_.pool : memory_pool::process(),
                limits_.body_length > limits_.file_memory)
{
    // Room for a whole delimiter candidate (line end, boundary, padding, line end) with plenty
    // to spare, so that the window never fills with held-back bytes.
    std::size_t margin = 2 * (dash_boundary_.size() + max_padding + 8);
    window_.resize(initial_window_size + margin);
    max_capacity_ = window_size + margin;
}

multipart_parser::~multipart_parser() = default;

std::span<char> multipart_parser::prepare()
{
    if (grow_) {
        grow_ = false;
        window_.resize(std::min(window_.capacity() * 4, max_capacity_));
    } else {
        window_.compact();
    }
    std::span<char> room = window_.room();
    last_room_ = room.size();
    return room;
}

form_error multipart_parser::commit(std::size_t n)
{
    if (n == last_room_ && window_.capacity() < max_capacity_) {
        grow_ = true; // the body comes faster than the window takes it
    }
    window_.commit(n);
    if (!paused_) {
        run();
    }
    return error_;
}

void multipart_parser::run()
{
    while (!window_.empty() && state_ != state::failed) {
        if (state_ == state::done) {
            window_.clear();
            break;
        }
        if (!step()) {
            break;
        }
    }
}

// Stops parsing before a step that needs the spill file; disk_work() takes it up again.
bool multipart_parser::pause()
{
    paused_ = true;
    return false;
}

form_error multipart_parser::disk_work()
{
    disk_allowed_ = true;
    if (paused_) {
        paused_ = false;
        run();
    }
    if (state_ == state::done && read_back_ > 0 && !spilled_values_.empty()) {
        read_back_values();
    }
    disk_allowed_ = false;
    to_remove_.reset();
    return error_;
}

form_error multipart_parser::feed(std::string_view bytes)
{
    while (!bytes.empty() && state_ != state::failed) {
        std::span<char> room = prepare();
        std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        bytes.remove_prefix(n);
        commit(n);
        if (needs_disk()) {
            disk_work();
        }
    }
    return error_;
}

bool multipart_parser::reserve_for_values()
{
    if (read_back_ > 0 || spilled_value_bytes() == 0) {
        return true;
    }
    const std::int64_t held = share_->size();
    if (!share_->resize_from_reserve(held + spilled_value_bytes_)) {
        return false;
    }
    read_back_ = spilled_value_bytes_;
    return true;
}

void multipart_parser::read_back_values()
{
    for (spilled_value& v : spilled_values_) {
        std::string& value = form_.values[v.name][v.index];
        const content_in_spill_file& spilled = std::get<content_in_spill_file>(v.where.place);
        os::read_at(spilled.file->fd(), spilled.offset, v.where.size, value);
        if (value.size() != v.where.size) {
            fail(form_error::spill_failed);
            return;
        }
    }
    spilled_values_.clear();
}

// Charges what the form holds besides file contents, and `more` bytes it is about to hold, to the
// pool; false (nothing changed) when it has no room.
bool multipart_parser::charge(std::size_t more) noexcept
{
    return share_->resize(block_held_ + headers_held_ + values_held_ + read_back_ +
                          static_cast<std::int64_t>(text_.size() + more));
}

form_error multipart_parser::finish()
{
    switch (state_) {
    case state::done:
    case state::failed:
        break;
    case state::close_padding:
        state_ = state::done; // the closing line may end with the body
        break;
    default:
        fail(form_error::truncated);
        break;
    }
    return error_;
}

void multipart_parser::abort(form_error reason)
{
    if (state_ != state::failed) {
        fail(reason);
    }
}

multipart_form multipart_parser::take_form()
{
    multipart_form out = std::move(form_);
    out.spill = contents_.take_spill_file();
    out.share = share_;
    form_ = {};
    return out;
}

void multipart_parser::fail(form_error e)
{
    error_ = e;
    state_ = state::failed;
    paused_ = false;
    // Nothing of a failed body is kept: the spill file goes with the next disk work.
    to_remove_ = contents_.take_spill_file();
    contents_.discard();
    header_.clear();
    form_ = {};
    file_ = {};
    spilled_values_.clear();
    text_.clear();
    window_.clear();
}

bool multipart_parser::step()
{
    switch (state_) {
    case state::preamble_line:
        return step_preamble_line();
    case state::preamble_skip:
        return step_preamble_skip();
    case state::header_block:
        return step_header_block();
    case state::content:
        return step_content();
    case state::close_padding:
    case state::close_cr: {
        return step_close(window_.unread().front());
    }
    case state::done:
    case state::failed:
        return false;
    }
    return false;
}

// What follows "--" boundary, at the start of `rest`: "--" (close), padding and a line end
// (another part), or anything else (not a delimiter). `length` is set to the bytes of the tail
// for the first two.
multipart_parser::tail multipart_parser::classify_tail(std::string_view rest, std::size_t& length)
{
    const char* p = rest.data();
    const char* end = p + rest.size();
    if (p == end) {
        return tail::need_more;
    }
    if (*p == '-') {
        if (p + 1 == end) {
            return tail::need_more;
        }
        if (p[1] == '-') {
            length = 2;
            return tail::close;
        }
        return tail::content;
    }
    const char* q = p;
    while (q < end && chars::is(*q, chars::byte_class::ows)) {
        if (static_cast<std::size_t>(q - p) >= max_padding) {
            return tail::content;
        }
        ++q;
    }
    if (q == end) {
        return tail::need_more;
    }
    // The first delimiter decides the line end of the whole body.
    bool accept_crlf = mode_ != line_mode::lf;
    bool accept_lf = mode_ != line_mode::crlf;
    if (*q == '\r' && accept_crlf) {
        if (q + 1 == end) {
            return tail::need_more;
        }
        if (q[1] == '\n') {
            length = static_cast<std::size_t>(q + 2 - p);
            if (mode_ == line_mode::unknown) {
                mode_ = line_mode::crlf;
                nl_dash_boundary_ = "\r\n" + dash_boundary_;
            }
            return tail::next_part;
        }
        return tail::content;
    }
    if (*q == '\n' && accept_lf) {
        length = static_cast<std::size_t>(q + 1 - p);
        if (mode_ == line_mode::unknown) {
            mode_ = line_mode::lf;
            nl_dash_boundary_ = "\n" + dash_boundary_;
        }
        return tail::next_part;
    }
    return tail::content;
}

bool multipart_parser::step_preamble_line()
{
    std::string_view in = window_.unread();
    std::size_t n = std::min(in.size(), dash_boundary_.size());
    if (std::memcmp(in.data(), dash_boundary_.data(), n) != 0) {
        state_ = state::preamble_skip;
        return true;
    }
    if (in.size() < dash_boundary_.size()) {
        return false;
    }
    std::size_t length = 0;
    switch (classify_tail(in.substr(dash_boundary_.size()), length)) {
    case tail::need_more:
        return false;
    case tail::content:
        state_ = state::preamble_skip;
        return true;
    case tail::close:
        window_.consume(dash_boundary_.size() + length);
        state_ = state::close_padding;
        return true;
    case tail::next_part:
        window_.consume(dash_boundary_.size() + length);
        start_header_block();
        return true;
    }
    return false;
}

bool multipart_parser::step_preamble_skip()
{
    std::string_view in = window_.unread();
    std::size_t lf = in.find('\n');
    if (lf == std::string_view::npos) {
        window_.clear();
        return false;
    }
    window_.consume(lf + 1);
    state_ = state::preamble_line;
    return true;
}

bool multipart_parser::step_close(char c)
{
    bool in_preamble = mode_ == line_mode::unknown;
    if (state_ == state::close_padding) {
        if (chars::is(c, chars::byte_class::ows)) {
            window_.consume(1);
            return true;
        }
        if (c == '\r') {
            window_.consume(1);
            state_ = state::close_cr;
            return true;
        }
        if (c == '\n') {
            window_.consume(1);
            state_ = state::done;
            return true;
        }
    } else if (c == '\n') {
        window_.consume(1);
        state_ = state::done;
        return true;
    }
    // Not a closing line after all: before the first delimiter that is just another line.
    if (in_preamble) {
        state_ = state::preamble_skip;
        return true;
    }
    fail(form_error::malformed_delimiter);
    return false;
}

void multipart_parser::start_header_block()
{
    block_held_ = 0;
    (void)charge(); // shrinks
    header_.start(form_budget_, header_lines_left_);
    state_ = state::header_block;
}

bool multipart_parser::step_header_block()
{
    const std::string_view in = window_.unread();
    if (header_.at_line_start()) {
        if (form_error e = header_.start_line(in.front()); e != form_error::none) {
            fail(e);
            return false;
        }
    }
    const std::size_t lf = in.find('\n');
    const std::size_t take = lf == std::string_view::npos ? in.size() : lf;
    // A header cannot go to the spill file: one that the pool has no room for is refused.
    if (!charge(take)) {
        fail(form_error::too_large);
        return false;
    }
    block_held_ += static_cast<std::int64_t>(take);
    window_.consume(lf == std::string_view::npos ? take : take + 1);
    bool complete = false;
    if (form_error e = header_.read(in.substr(0, take), lf != std::string_view::npos, complete);
        e != form_error::none) {
        fail(e);
        return false;
    }
    if (complete) {
        return begin_part();
    }
    return lf != std::string_view::npos;
}

bool multipart_parser::begin_part()
{
    if (--parts_left_ < 0) {
        fail(form_error::too_many_parts);
        return false;
    }
    std::vector<http::header_field>& fields = header_.fields();
    qp_.reset();
    if (const std::string* cte = find_field(fields, "Content-Transfer-Encoding");
        cte != nullptr && chars::equal_fold(*cte, "quoted-printable")) {
        std::erase_if(fields, [](const http::header_field& f) {
            return http::equal_names(f.name, "Content-Transfer-Encoding");
        });
        qp_.emplace();
    }
    const std::string* disposition_value = find_field(fields, "Content-Disposition");
    media_type disposition =
        parse_media_type(disposition_value != nullptr ? *disposition_value : "");
    std::string_view name = disposition.type == "form-data" ? disposition.param("name") : "";

    state_ = state::content;
    content_start_ = true;
    sink_ = sink::discard;
    if (name.empty()) {
        header_.clear(); // counted, read, and dropped
        block_held_ = 0;
        (void)charge(); // shrinks
        return true;
    }
    form_budget_ -= static_cast<std::int64_t>(name.size()) + entry_overhead;
    if (form_budget_ < 0) {
        fail(form_error::too_large);
        return false;
    }
    name_ = name;
    std::string_view filename = disposition.param("filename");
    if (filename.empty()) {
        header_.clear();
        block_held_ = 0;
        (void)charge(); // shrinks
        sink_ = sink::text;
        text_.clear();
        text_length_ = 0;
        text_spilled_ = false;
        return true;
    }
    form_budget_ -= header_.budget_size() + entry_overhead + file_overhead;
    if (form_budget_ < 0) {
        fail(form_error::too_large);
        return false;
    }
    header_lines_left_ -= static_cast<std::int64_t>(fields.size());
    headers_held_ += block_held_; // the header stays with the file part
    block_held_ = 0;
    sink_ = sink::file;
    file_ = file_part{};
    file_.file_name = base_file_name(filename);
    for (http::header_field& f : fields) {
        file_.header.add(f.name, f.value);
        std::string().swap(f.value); // one copy of a long value at a time
    }
    header_.clear();
    contents_.begin();
    return true;
}

// True when the current content's bytes, or its end, go to the spill file, or through the decoder
// (decoding cannot be undone: such a content is decoded where the spill file may be written).
bool multipart_parser::content_needs_disk() const noexcept
{
    return (qp_ && sink_ != sink::discard) || (sink_ == sink::file && contents_.spilling()) ||
           (sink_ == sink::text && text_spilled_);
}

bool multipart_parser::step_content()
{
    // Content bound for the spill file is scanned where it is written, not once more here.
    if (!disk_allowed_ && content_needs_disk()) {
        return pause();
    }
    const std::string_view in = window_.unread();
    const char* p = in.data();
    const char* end = p + in.size();
    std::size_t length = 0;

    if (content_start_) {
        // Right after the header block the line end before a delimiter is already used up, so a
        // bare "--" boundary there ends an empty content.
        std::size_t n = std::min(in.size(), dash_boundary_.size());
        if (std::memcmp(p, dash_boundary_.data(), n) == 0) {
            if (in.size() < dash_boundary_.size()) {
                return false;
            }
            tail t = classify_tail(in.substr(dash_boundary_.size()), length);
            if (t == tail::need_more) {
                return false;
            }
            if (t != tail::content) {
                if (!end_part()) {
                    return false;
                }
                window_.consume(dash_boundary_.size() + length);
                if (t == tail::close) {
                    state_ = state::close_padding;
                } else {
                    start_header_block();
                }
                return true;
            }
        }
        content_start_ = false;
    }

    const std::string& needle = nl_dash_boundary_;
    const char* from = p;
    while (from < end) {
        const auto* hit =
            static_cast<const char*>(::memmem(from, end - from, needle.data(), needle.size()));
        if (hit == nullptr) {
            break;
        }
        tail t =
            classify_tail(in.substr(static_cast<std::size_t>(hit - p) + needle.size()), length);
        if (t == tail::content) {
            from = hit + 1;
            continue;
        }
        if (!content_bytes({p, static_cast<std::size_t>(hit - p)})) {
            return false;
        }
        window_.consume(static_cast<std::size_t>(hit - p));
        if (t == tail::need_more) {
            return false;
        }
        if (!end_part()) {
            return false;
        }
        window_.consume(needle.size() + length);
        if (t == tail::close) {
            state_ = state::close_padding;
        } else {
            start_header_block();
        }
        return true;
    }

    // No delimiter here. Keep back a tail that may begin one: the line end occurs only at the
    // start of the delimiter, so only its last occurrence can start a partial match.
    std::size_t keep = 0;
    std::size_t window = std::min<std::size_t>(needle.size() - 1, end - p);
    if (window > 0) {
        const auto* last = static_cast<const char*>(::memrchr(end - window, needle[0], window));
        if (last != nullptr &&
            std::memcmp(last, needle.data(), static_cast<std::size_t>(end - last)) == 0) {
            keep = static_cast<std::size_t>(end - last);
        }
    }
    if (!content_bytes({p, static_cast<std::size_t>(end - p) - keep})) {
        return false;
    }
    window_.consume(in.size() - keep);
    return false;
}

bool multipart_parser::content_bytes(std::string_view bytes)
{
    if (bytes.empty() || sink_ == sink::discard) {
        return true;
    }
    if (!qp_) {
        return sink_bytes(bytes);
    }
    decoded_.clear();
    if (!qp_->decode(bytes, decoded_)) {
        fail(form_error::bad_transfer_encoding);
        return false;
    }
    return sink_bytes(decoded_);
}

bool multipart_parser::sink_bytes(std::string_view bytes)
{
    if (bytes.empty()) {
        return true;
    }
    if (sink_ == sink::text) {
        return text_bytes(bytes);
    }
    if (sink_ != sink::file) {
        return true;
    }
    if (!disk_allowed_) {
        return contents_.append_in_memory(bytes) || pause();
    }
    if (!contents_.append(bytes)) {
        fail(form_error::spill_failed);
        return false;
    }
    return true;
}

bool multipart_parser::text_bytes(std::string_view bytes)
{
    // A value may take what remains of the budget, and not one byte more.
    if (text_length_ + static_cast<std::int64_t>(bytes.size()) > form_budget_) {
        fail(form_error::too_large);
        return false;
    }
    if (!text_spilled_) {
        // Room for the value as it grows, charged as it fills: a long one is not copied again
        // and again, and untouched room costs no memory.
        if (charge(bytes.size())) {
            reserve_growing(text_, bytes.size(), form_budget_);
            text_.append(bytes);
            text_length_ += static_cast<std::int64_t>(bytes.size());
            return true;
        }
        if (!disk_allowed_) {
            return pause();
        }
        // The pool has no room: the value moves to the spill file, its memory goes back.
        contents_.begin();
        if (!contents_.append_to_spill_file(text_)) {
            fail(form_error::spill_failed);
            return false;
        }
        std::string().swap(text_);
        text_spilled_ = true;
        (void)charge(); // shrinks
    } else if (!disk_allowed_) {
        return pause();
    }
    if (!contents_.append_to_spill_file(bytes)) {
        fail(form_error::spill_failed);
        return false;
    }
    text_length_ += static_cast<std::int64_t>(bytes.size());
    return true;
}

bool multipart_parser::end_part()
{
    // Ending an encoded content may store its last bytes; ending one in the spill file writes.
    if (!disk_allowed_ && content_needs_disk()) {
        return pause();
    }
    if (qp_ && sink_ != sink::discard) {
        decoded_.clear();
        qp_->finish(decoded_);
        if (!sink_bytes(decoded_)) {
            return false;
        }
    }
    switch (sink_) {
    case sink::discard:
        break;
    case sink::text: {
        form_budget_ -= text_length_;
        std::vector<std::string>& values = form_.values[name_];
        if (text_spilled_) {
            spilled_value v{name_, values.size(), {}};
            if (contents_.end(v.where) < 0) {
                fail(form_error::spill_failed);
                return false;
            }
            spilled_value_bytes_ += text_length_;
            spilled_values_.push_back(std::move(v));
            values.emplace_back(); // read back into its place once the body is complete
        } else {
            values_held_ += static_cast<std::int64_t>(text_.size());
            values.push_back(std::move(text_));
        }
        text_ = std::string();
        text_spilled_ = false;
        break;
    }
    case sink::file: {
        const std::int64_t charged = contents_.end(file_);
        if (charged < 0) {
            fail(form_error::spill_failed);
            return false;
        }
        // No test here: a budget taken below zero fails at the next header line.
        form_budget_ -= charged;
        form_.files[name_].push_back(std::move(file_));
        file_ = {};
        break;
    }
    }
    sink_ = sink::discard;
    return true;
}

} // namespace web::form
