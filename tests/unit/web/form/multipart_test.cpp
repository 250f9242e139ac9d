/*
 * Exercises the multipart form parser end to end. Bodies go in whole through feed() or through the
 * prepare()/commit() window, with disk_work() run whenever needs_disk() is set, and then finish()
 * and take_form() yield the text values and files. Helpers build parts for the boundary "XyZ" and
 * render a form as one string, so each case compares a single outcome. The tests cover delimiter
 * and header syntax at every split point, counted limits and memory budgets, and the spilling of
 * file contents and long text values into one spill file per request. They also cover a shared
 * memory_pool whose ceiling, reserve and per-form floor decide what may stay in memory.
 */
#include "support/temp_dir.hpp"
#include "web/form/multipart.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using web::form::form_error;
using web::form::multipart_form;
using web::form::multipart_limits;
using web::form::multipart_parser;

// Must match the "--XyZ" lines written by text_part, file_part and close_line.
constexpr const char* boundary = "XyZ";

// Renders a form as "[name=value]" for text parts and "{name:file(size)=content}" for files.
std::string render(const multipart_form& form)
{
    // All values come before all files, each group in the order the form's maps iterate. Within
    // one name, values keep arrival order, as the "values in order" case shows.
    std::string out;
    for (const auto& [k, vs] : form.values) {
        for (const auto& v : vs) {
            out += "[" + k + "=" + v + "]";
        }
    }
    for (const auto& [k, fs] : form.files) {
        for (const auto& f : fs) {
            out += "{" + k + ":" + f.file_name + "(" + std::to_string(f.size) +
                   ")=" + f.read_all() + "}";
        }
    }
    return out;
}

// Where `f`'s content starts in the spill file; -1 when it is in memory.
std::int64_t spill_offset(const web::form::file_part& f)
{
    const web::form::content_in_spill_file* spilled = f.in_spill_file();
    // Only spilled contents have an offset; -1 lets the tests compare in-memory and spilled parts
    // with one integer.
    return spilled != nullptr ? static_cast<std::int64_t>(spilled->offset) : -1;
}

// form stays empty unless parsing succeeded, so two outcomes with the same error compare equal
// whatever was parsed before the failure.
struct outcome {
    form_error error = form_error::none;
    std::string form;

    bool operator==(const outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const outcome& o)
{
    // Lets gtest print an outcome when EXPECT_EQ fails.
    return os << web::form::describe(o.error) << " / " << o.form;
}

// Parses `pieces` as the server does: commit() reads into the window without waiting on the
// disk, disk_work() goes on where it stopped, and spilled text values are read back at the end.
form_error parse_pieces(multipart_parser& parser, std::initializer_list<std::string_view> pieces)
{
    for (std::string_view piece : pieces) {
        // Stops a piece early once the parser failed or saw the closing line; the rest of the body
        // is never copied in.
        while (!piece.empty() && parser.error() == form_error::none && !parser.done()) {
            std::span<char> room = parser.prepare();
            // prepare() may offer less room than the piece holds, so a piece can take several
            // rounds of prepare and commit.
            const std::size_t n = std::min(room.size(), piece.size());
            std::copy_n(piece.begin(), n, room.begin());
            piece.remove_prefix(n);
            parser.commit(n);
            // commit() leaves file creation, writes and removal to disk_work(); skipping this call
            // would leave spilled data unwritten.
            if (parser.needs_disk()) {
                parser.disk_work();
            }
        }
    }
    parser.finish();
    // Spilled text values are read back only after reserve_for_values() gets room from the pool;
    // disk_work() then does the reading.
    if (parser.spilled_value_bytes() > 0) {
        EXPECT_TRUE(parser.reserve_for_values());
        parser.disk_work();
    }
    // A failure reported by finish() may still need disk work, such as removing the spill file.
    if (parser.needs_disk()) {
        parser.disk_work();
    }
    return parser.error();
}

outcome parse_in_two(std::string_view body, std::size_t split, const multipart_limits& limits)
{
    multipart_parser parser(boundary, limits);
    // Exactly-sized heap copies let AddressSanitizer see reads past either piece.
    std::vector<char> a(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(split));
    std::vector<char> b(body.begin() + static_cast<std::ptrdiff_t>(split), body.end());
    outcome o;
    o.error = parse_pieces(parser, {{a.data(), a.size()}, {b.data(), b.size()}});
    if (o.error == form_error::none) {
        // take_form() is called only on success; on failure form stays empty, as outcome expects.
        o.form = render(parser.take_form());
    }
    return o;
}

std::string text_part(std::string_view name, std::string_view value)
{
    // The trailing CRLF belongs to the next delimiter line, so the value is exactly value.
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(value) + "\r\n";
}

std::string file_part(std::string_view name, std::string_view filename, std::string_view content)
{
    // The Content-Type line makes a file part's header block one line longer than a text part's.
    // The SmallLimits cases count on that.
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
           "\"; filename=\"" + std::string(filename) +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}

// The closing delimiter that ends every well-formed body in these tests.
const std::string close_line = "--XyZ--\r\n";

TEST(Multipart, Bodies)
{
    struct test_case {
        const char* name;
        std::string body;
        outcome want;
    };

    const std::string cd = "Content-Disposition: form-data; name=";
    // In LF mode the CR before "\n--XyZ" stays in the value ("x\r"). Bad bytes after "--XyZ--"
    // give malformed_delimiter, while a body that simply stops gives truncated.
    const test_case cases[] = {
        {"text and file",
         text_part("host", "demo") + file_part("contenido", "a.txt", "hi\r\n") + close_line,
         {form_error::none, "[host=demo]{contenido:a.txt(4)=hi\r\n}"}},
        {"preamble and epilogue",
         "junk\r\n--XyZx\r\n--XyZ--x\r\n" + text_part("a", "1") + close_line +
             "epilogue\r\n--XyZ\r\n",
         {form_error::none, "[a=1]"}},
        {"only the closing line", close_line, {}},
        {"closing line without line end",
         text_part("a", "1") + "--XyZ--",
         {form_error::none, "[a=1]"}},
        {"closing line with padding and LF",
         text_part("a", "1") + "--XyZ-- \t\n",
         {form_error::none, "[a=1]"}},
        {"LF mode",
         "--XyZ\n" + cd + "a\n\nx\r\n--XyZ\n" + cd + "b\n\ny\n--XyZ--\n",
         {form_error::none, "[a=x\r][b=y]"}},
        {"padding on delimiters",
         "--XyZ \t\r\n" + cd + "a\r\n\r\n1\r\n--XyZ  \r\n" + cd + "b\r\n\r\n2\r\n--XyZ--  \r\n",
         {form_error::none, "[a=1][b=2]"}},
        {"empty values",
         text_part("a", "") + "--XyZ\r\n" + cd + "b\r\n\r\n--XyZ--",
         {form_error::none, "[a=][b=]"}},
        {"delimiter look-alikes are content",
         text_part("a", "x\r\n--XyZx\r\n--XyZ y\r\n--XyZ-\r\n--Xy\n--XyZ\n") + close_line,
         {form_error::none, "[a=x\r\n--XyZx\r\n--XyZ y\r\n--XyZ-\r\n--Xy\n--XyZ\n]"}},
        {"an empty line before the delimiter is content",
         text_part("a", "1\r\n") + close_line,
         {form_error::none, "[a=1\r\n]"}},
        {"values in order",
         text_part("a", "1") + text_part("b", "2") + text_part("a", "3") + close_line,
         {form_error::none, "[a=1][a=3][b=2]"}},
        {"unnamed and other dispositions skipped",
         "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ\r\nContent-Disposition: "
         "attachment; name=a\r\n\r\ny\r\n--XyZ\r\nContent-Disposition: form-data; "
         "name=\"\"\r\n\r\nz\r\n--XyZ\r\nContent-Disposition: form-data; name=a; x\r\n\r\nw\r\n" +
             close_line,
         {}},
        {"empty filename is text",
         "--XyZ\r\n" + cd + "contenido; filename=\"\"\r\n\r\nv\r\n" + close_line,
         {form_error::none, "[contenido=v]"}},
        {"file name reduced",
         file_part("f", "C:\\Users\\x\\doc.txt", "d") + file_part("f", "../../etc/passwd", "e") +
             close_line,
         {form_error::none, "{f:doc.txt(1)=d}{f:passwd(1)=e}"}},
        {"extended names",
         "--XyZ\r\nContent-Disposition: form-data; name*=utf-8''h%6Fst; "
         "filename*=UTF-8''a%C3%B1o.txt\r\n\r\nq\r\n" +
             close_line,
         {form_error::none, "{host:a\xC3\xB1o.txt(1)=q}"}},
        {"header names any case, folded value",
         "--XyZ\r\ncontent-DISPOSITION:form-data;\r\n  name=\"a\"\r\n\r\n1\r\n" + close_line,
         {form_error::none, "[a=1]"}},
        {"quoted-printable text and file",
         "--XyZ\r\n" + cd + "a\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\nx=3Dy=\r\nz " +
             "\r\n--XyZ\r\n" + cd +
             "f; filename=q.bin\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=00=FF=\r\n" +
             close_line,
         {form_error::none, std::string("[a=x=yz]{f:q.bin(2)=\0\xFF}", 23)}},
        {"empty body", "", {form_error::truncated, ""}},
        {"no closing line", text_part("a", "1"), {form_error::truncated, ""}},
        {"ends inside content", "--XyZ\r\n" + cd + "a\r\n\r\nabc", {form_error::truncated, ""}},
        {"ends inside header", "--XyZ\r\n" + cd, {form_error::truncated, ""}},
        {"ends after CR of closing line",
         text_part("a", "1") + "--XyZ--\r",
         {form_error::truncated, ""}},
        {"junk after closing delimiter",
         text_part("a", "1") + "--XyZ--x\r\n",
         {form_error::malformed_delimiter, ""}},
        {"junk after closing CR",
         text_part("a", "1") + "--XyZ--\rx",
         {form_error::malformed_delimiter, ""}},
        {"CRLF delimiter in LF mode is content",
         "--XyZ\n" + cd + "a\n\nx\n--XyZ\r\n--XyZ--\n",
         {form_error::none, "[a=x\n--XyZ\r]"}},
        {"header without colon",
         "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n" + close_line,
         {form_error::malformed_header, ""}},
        {"header starting with blank",
         "--XyZ\r\n " + cd + "a\r\n\r\nx\r\n" + close_line,
         {form_error::malformed_header, ""}},
        {"header name with space",
         "--XyZ\r\nX Y: 1\r\n" + cd + "a\r\n\r\nx\r\n" + close_line,
         {form_error::malformed_header, ""}},
        {"header value with control byte",
         "--XyZ\r\nX: a\x01\r\n" + cd + "a\r\n\r\nx\r\n" + close_line,
         {form_error::malformed_header, ""}},
        {"empty header name",
         "--XyZ\r\n: a\r\n\r\nx\r\n" + close_line,
         {form_error::malformed_header, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every split point from 0 to the body size is tried, so each delimiter, header and line
        // end is also cut between the two pieces, including right after a CR.
        for (std::size_t split = 0; split <= c.body.size(); ++split) {
            SCOPED_TRACE(testing::Message() << "split " << split);
            EXPECT_EQ(parse_in_two(c.body, split, {}), c.want);
        }
    }
}

std::string parts(int n, std::string_view value = "v")
{
    std::string body;
    for (int i = 0; i < n; ++i) {
        body += text_part("p", value);
    }
    return body + close_line;
}

TEST(Multipart, SmallLimits)
{
    struct test_case {
        const char* name;
        multipart_limits limits;
        std::string body;
        form_error want;
    };

    // Header block of one text part: 400 + (19 + 200) + 19 = 638 bytes; name "p": 201.
    const std::string three_headers = "--XyZ\r\nContent-Disposition: form-data; name=p\r\nA: "
                                      "1\r\nB: 2\r\n\r\nv\r\n" +
                                      close_line;
    // Unnamed parts still count toward max_parts, and only file parts use up max_header_lines.
    // Budget cases set file_memory to 0 so that only extra_memory decides.
    const test_case cases[] = {
        {"parts at the limit", {.max_parts = 3}, parts(3), form_error::none},
        {"parts over the limit", {.max_parts = 3}, parts(4), form_error::too_many_parts},
        {"unnamed parts count",
         {.max_parts = 1},
         "--XyZ\r\n\r\nx\r\n" + text_part("a", "1") + close_line,
         form_error::too_many_parts},
        {"header lines at the limit", {.max_header_lines = 3}, three_headers, form_error::none},
        {"header lines over the limit",
         {.max_header_lines = 2},
         three_headers,
         form_error::too_many_header_lines},
        {"file headers use up the allowance",
         {.max_header_lines = 3},
         file_part("f", "a", "1") + file_part("f", "b", "2") + close_line,
         form_error::too_many_header_lines},
        {"text headers do not",
         {.max_header_lines = 2},
         text_part("a", "1") + text_part("a", "1") + text_part("a", "1") + close_line,
         form_error::none},
        // The header block must fit (638) but is not charged for a text part; the name (201)
        // and the value (700) are: 901 exactly.
        {"text value fits the budget",
         {.file_memory = 0, .extra_memory = 901},
         text_part("p", std::string(700, 'v')) + close_line,
         form_error::none},
        {"text value one byte over",
         {.file_memory = 0, .extra_memory = 900},
         text_part("p", std::string(700, 'v')) + close_line,
         form_error::too_large},
        {"header over the budget",
         {.file_memory = 0, .extra_memory = 600},
         text_part("p", "") + close_line,
         form_error::too_large},
        // 36 bytes left after the block's 400: a 36-byte line cannot be read.
        {"header line as long as the budget",
         {.file_memory = 0, .extra_memory = 436},
         "--XyZ\r\nX: 123456789012345678901234567890123\r\n\r\n\r\n" + close_line,
         form_error::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One split at the middle; the Bodies test already covers split handling.
        EXPECT_EQ(parse_in_two(c.body, c.body.size() / 2, c.limits).error, c.want);
    }
}

TEST(Multipart, PartLimitAtItsRealValue)
{
    // With default limits, 1000 parts are accepted and the 1001st is refused, so the default part
    // limit is exactly 1000.
    EXPECT_EQ(parse_in_two(parts(1000), 0, {}).error, form_error::none);
    EXPECT_EQ(parse_in_two(parts(1001), 0, {}).error, form_error::too_many_parts);
}

TEST(Multipart, FormBudgetAtItsRealValue)
{
    const std::int64_t mib = 1024 * 1024;
    for (auto [size, want] :
         {std::pair{41 * mib, form_error::none}, std::pair{43 * mib, form_error::too_large}}) {
        SCOPED_TRACE(size);
        multipart_parser parser(boundary);
        std::string body = file_part("contenido", "a.txt", "small") + "--XyZ\r\n" +
                           "Content-Disposition: form-data; name=\"t\"\r\n\r\n";
        // feed() copies whole strings in; this test only checks the final error, so it does not
        // look at needs_disk().
        parser.feed(body);
        std::string chunk(mib, 'x');
        for (std::int64_t i = 0; i < size / mib; ++i) {
            parser.feed(chunk);
        }
        // Ends the text value and closes the body, so finish() reports only the budget outcome.
        parser.feed("\r\n" + close_line);
        EXPECT_EQ(parser.finish(), want);
    }
}

TEST(Multipart, SpillFile)
{
    test_support::temp_dir dir("form-test");
    // A file budget of 10 bytes makes every later file spill. The spill file goes to a per-test
    // directory that can be listed.
    multipart_limits limits{.file_memory = 10, .temp_dir = dir.path()};
    std::string body = file_part("f", "mem", "0123456789") + file_part("f", "big", "ABCDEFGHIJK") +
                       file_part("f", "small", "x") + file_part("g", "big2", "abcdefghijklmnop") +
                       close_line;
    // Splits at the start, a third of the way in, and the end. Which file spills must not depend
    // on where the body was cut.
    for (std::size_t split : {std::size_t{0}, body.size() / 3, body.size()}) {
        SCOPED_TRACE(split);
        multipart_parser parser(boundary, limits);
        parser.feed(body.substr(0, split));
        parser.feed(body.substr(split));
        ASSERT_EQ(parser.finish(), form_error::none);
        multipart_form form = parser.take_form();
        // The first fills the memory budget exactly; the second is one byte longer than what is
        // left and spills whole; the third is over what is left (nothing) and spills too.
        EXPECT_EQ(render(form), "{f:mem(10)=0123456789}{f:big(11)=ABCDEFGHIJK}{f:small(1)=x}"
                                "{g:big2(16)=abcdefghijklmnop}");
        const auto& f = form.files.at("f");
        EXPECT_TRUE(f[0].in_memory());
        ASSERT_FALSE(f[1].in_memory());
        // Spilled contents are appended in arrival order: "big" (11 bytes) at 0, "small" (1) at
        // 11, "big2" (16) at 12.
        EXPECT_EQ(spill_offset(f[1]), 0);
        EXPECT_EQ(spill_offset(f[2]), 11);
        EXPECT_EQ(spill_offset(form.files.at("g")[0]), 12);
        // A spilled part refers to the same spill file object as form.spill.
        EXPECT_EQ(f[1].in_spill_file()->file, form.spill);

        // One spill file per request, named as documented, private to the process's user.
        ASSERT_EQ(test_support::list_dir(dir.path()).size(), 1U);
        const fs::path spill = form.spill->path();
        EXPECT_EQ(spill.parent_path(), fs::path(dir.path()));
        const std::string name = spill.filename().string();
        ASSERT_EQ(name.rfind("multipart-", 0), 0U);
        // After the 10-character "multipart-" prefix, only digits may follow.
        EXPECT_EQ(name.find_first_not_of("0123456789", 10), std::string::npos);

        struct stat st {};

        ASSERT_EQ(::stat(spill.c_str(), &st), 0);
        // Permission bits must be exactly 0600, read and write for the owner only.
        EXPECT_EQ(st.st_mode & 0777, 0600U);
        // 11 + 1 + 16 bytes of spilled content.
        EXPECT_EQ(st.st_size, 28);

        form = {};
        // Resetting form drops the last reference to the spill file, and that removes it from the
        // directory.
        EXPECT_EQ(test_support::list_dir(dir.path()).size(), 0U)
            << "removed with the last reference";
    }
}

// Five file contents against a file-memory budget of 200 KiB, in this order: 100 KiB (large),
// 10 bytes (small), 150 KiB (over what is left), 60 KiB (fits what is left) and 41 KiB (one byte
// over what is left). Each holds a CR for the scanner to look at.
std::vector<std::string> budget_contents()
{
    const std::size_t kib = 1024;
    std::vector<std::string> out;
    for (auto [size, fill] :
         {std::pair{100 * kib, 'a'}, std::pair{std::size_t{10}, 'b'}, std::pair{150 * kib, 'c'},
          std::pair{60 * kib, 'd'}, std::pair{41 * kib, 'e'}}) {
        std::string s(size, fill);
        // A CR in the middle makes the delimiter scanner stop and check inside each content.
        s[size / 2] = '\r';
        out.push_back(std::move(s));
    }
    return out;
}

// A form of one file part "f" per content, named "a", "b", ... in turn.
std::string files_form(const std::vector<std::string>& contents)
{
    std::string body;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        body += file_part("f", std::string(1, static_cast<char>('a' + i)), contents[i]);
    }
    return body + close_line;
}

// Parses `body`, fed in pieces of 7,000 bytes, and checks that its files hold `contents` and
// which of them stayed in memory.
multipart_form parse_files(const std::string& body, const multipart_limits& limits,
                           const std::vector<std::string>& contents,
                           const std::vector<bool>& in_memory)
{
    multipart_parser parser(boundary, limits);
    for (std::size_t at = 0; at < body.size(); at += 7000) {
        // Pieces of 7000 bytes do not line up with part boundaries, so delimiters and contents are
        // cut at many places.
        EXPECT_EQ(parser.feed(body.substr(at, 7000)), form_error::none);
    }
    EXPECT_EQ(parser.finish(), form_error::none);
    multipart_form form = parser.take_form();
    const auto& f = form.files["f"];
    EXPECT_EQ(f.size(), contents.size());
    // Bounded by both sizes so that a wrong file count fails the check above instead of indexing
    // out of range.
    for (std::size_t i = 0; i < std::min(f.size(), contents.size()); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f[i].in_memory(), in_memory[i]);
        // Compared with == inside EXPECT_TRUE so that a failure does not print contents of up to
        // 150 KiB.
        EXPECT_TRUE(f[i].read_all() == contents[i]);
    }
    return form;
}

TEST(Multipart, LargeAndSmallContentsInMemory)
{
    test_support::temp_dir dir("form-test");
    const std::vector<std::string> contents = budget_contents();
    multipart_form form =
        parse_files(files_form(contents), {.file_memory = 200 * 1024, .temp_dir = dir.path()},
                    contents, {true, true, false, true, false});
    ASSERT_EQ(form.files["f"].size(), 5U);
    // "c" was spilled first, at offset 0, so "e" follows it at offset 150 KiB.
    EXPECT_EQ(spill_offset(form.files["f"][4]), static_cast<std::int64_t>(contents[2].size()));
}

// A body declared longer than the memory budget keeps only small contents in memory; the others
// lie in the spill file from their start, yet the budgets are charged as before.
TEST(Multipart, DeclaredLargeBodyKeepsOnlySmallContentsInMemory)
{
    test_support::temp_dir dir("form-test");
    const std::size_t kib = 1024;
    const std::vector<std::string> contents = budget_contents();
    const std::string body = files_form(contents);
    multipart_limits limits{.file_memory = 200 * kib,
                            .temp_dir = dir.path(),
                            .body_length = static_cast<std::int64_t>(body.size())};
    // The first is within the budget and charged to it, but lies in the spill file; the fourth
    // is small enough to stay in memory; the fifth is still one byte over what is left, as the
    // first was charged.
    parse_files(body, limits, contents, {false, true, false, true, false});

    // Which forms fit the form budget does not change: a file charged to it leaves the same
    // room for the text that follows.
    int refused = 0;
    // The text sizes are chosen so that some forms pass and some go over the budget: 90 KiB of
    // file, then 1 to 12 KiB of text.
    for (std::size_t text : {1 * kib, 8 * kib, 9 * kib, 10 * kib, 11 * kib, 12 * kib}) {
        SCOPED_TRACE(text);
        std::string form_body = file_part("f", "a", std::string(90 * kib, 'a')) +
                                text_part("t", std::string(text, 't')) + close_line;
        multipart_limits plain{
            .file_memory = 100 * kib, .extra_memory = kib, .temp_dir = dir.path()};
        multipart_limits declared = plain;
        // 2^40 bytes, far above any budget, so the declared path is always taken.
        declared.body_length = std::int64_t{1} << 40;
        outcome want_outcome = parse_in_two(form_body, form_body.size() / 2, plain);
        // The declared-length parse must give the same error and the same form as the plain one
        // for every text size.
        EXPECT_EQ(parse_in_two(form_body, form_body.size() / 2, declared), want_outcome);
        refused += want_outcome.error == form_error::too_large ? 1 : 0;
    }
    // Requiring at least one refusal and at least one success means the comparison covered both
    // outcomes.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 6);
}

TEST(Multipart, CeilingSendsContentToTheSpillFile)
{
    test_support::temp_dir dir("form-test");
    // Within the form's own budget, but the ceiling shared with other forms is nearly used up.
    web::form::memory_pool pool(100 * 1024);
    web::form::memory_share other(pool);
    // Another share holds 90 KiB of the 100 KiB ceiling, leaving 10 KiB for this form.
    ASSERT_TRUE(other.resize(90 * 1024));
    multipart_limits limits{.temp_dir = dir.path(), .pool = &pool};
    const std::string content(20 * 1024, 'c');
    multipart_parser parser(boundary, limits);
    parser.feed(file_part("f", "a", "small") + file_part("f", "b", content) + close_line);
    ASSERT_EQ(parser.finish(), form_error::none);
    multipart_form form = parser.take_form();
    const auto& f = form.files.at("f");
    // "small" fits the 10 KiB left; the 20 KiB content does not, so it spills even though the
    // form's own budget would allow it.
    EXPECT_TRUE(f[0].in_memory());
    ASSERT_FALSE(f[1].in_memory());
    EXPECT_TRUE(f[1].read_all() == content);
    EXPECT_LE(pool.in_use(), pool.ceiling());
}

TEST(Multipart, SpillFileRemovedAtOnceOnFailure)
{
    test_support::temp_dir dir("form-test");
    // A budget of 4 bytes makes the 10-byte content spill.
    multipart_limits limits{.file_memory = 4, .temp_dir = dir.path()};
    const std::string spilled = file_part("f", "big", "0123456789");
    // A malformed header after the spilled part, a body that ends early, and a body that cannot
    // be read to its end (the client went away).
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        multipart_parser parser(boundary, limits);
        // Ends right after a delimiter line, so the next part's headers are still to come.
        parser.feed(spilled + "--XyZ\r\n");
        // The spill file exists before the failure, so the check below shows that the failure
        // removed it.
        EXPECT_EQ(test_support::list_dir(dir.path()).size(), 1U);
        if (how == 0) {
            EXPECT_EQ(parser.feed("bad header\r\n\r\n"), form_error::malformed_header);
        } else if (how == 1) {
            EXPECT_EQ(parser.finish(), form_error::truncated);
        } else {
            // abort() fails the parse from outside with the given error, which error() then
            // reports.
            parser.abort(form_error::body_read_failed);
            EXPECT_EQ(parser.error(), form_error::body_read_failed);
        }
        // Removing waits on the disk: it is the disk work that follows the failure.
        if (parser.needs_disk()) {
            parser.disk_work();
        }
        EXPECT_EQ(test_support::list_dir(dir.path()).size(), 0U);
    }
}

TEST(Multipart, SpillFileNotCreatable)
{
    // file_memory 1 forces the 2-byte content to spill into a directory that cannot exist.
    multipart_limits limits{.file_memory = 1, .temp_dir = "/nonexistent-dir-for-test"};
    EXPECT_EQ(parse_in_two(file_part("f", "a", "12") + close_line, 0, limits).error,
              form_error::spill_failed);
}

TEST(Multipart, LargeFileStreamsThroughBoundedMemory)
{
    test_support::temp_dir dir("form-test");
    // Only 1024 bytes of file memory, so the 64 MiB content must go to the spill file as it
    // arrives.
    multipart_limits limits{.file_memory = 1024, .temp_dir = dir.path()};
    multipart_parser parser(boundary, limits);
    parser.feed("--XyZ\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n");
    // 64 MiB of content with CR, LF and "--" scattered in, fed through the parser's own window.
    std::string chunk;
    for (int i = 0; i < 4096; ++i) {
        // Each line holds "\r\n--XyZ\n", which has an LF instead of CRLF after the boundary and is
        // content in CRLF mode, plus "--X" cut short.
        chunk += "line " + std::to_string(i) + "\r\n--XyZ\n--X\r";
    }
    // The chunk is set to exactly 64 KiB; 1024 chunks make total 67108864 bytes.
    chunk.resize(64 * 1024, 'z');
    std::uint64_t total = 0;
    for (int i = 0; i < 1024; ++i) {
        std::string_view rest = chunk;
        while (!rest.empty()) {
            std::span<char> room = parser.prepare();
            // An empty window here would mean the parser keeps the fed bytes instead of passing
            // them to the spill file.
            ASSERT_FALSE(room.empty());
            std::size_t n = std::min(room.size(), rest.size());
            std::copy_n(rest.begin(), n, room.begin());
            ASSERT_EQ(parser.commit(n), form_error::none);
            if (parser.needs_disk()) {
                ASSERT_EQ(parser.disk_work(), form_error::none);
            }
            rest.remove_prefix(n);
        }
        total += chunk.size();
    }
    parser.feed("\r\n--XyZ--\r\n");
    ASSERT_EQ(parser.finish(), form_error::none);
    multipart_form form = parser.take_form();
    const web::form::file_part* f = form.first_file("f");
    ASSERT_NE(f, nullptr);
    // The CRLF fed before the closing line belongs to the delimiter, so size equals the bytes fed
    // as content.
    EXPECT_EQ(f->size, total);
    EXPECT_FALSE(f->in_memory());
    EXPECT_EQ(form.first_file("g"), nullptr);
}

// A text value of 5,000 bytes with delimiter look-alikes in it, and a form around it.
std::string long_value()
{
    std::string v;
    while (v.size() < 5000) {
        // Each line holds "\r\n--Xy\r" and "--XyZx", which look like the start of a delimiter but
        // are content; resize then cuts the value to exactly 5000 bytes.
        v += "line " + std::to_string(v.size()) + "\r\n--Xy\r--XyZx";
    }
    v.resize(5000);
    return v;
}

std::string form_with(const std::string& value)
{
    // A short value first, the long value under "host", a one-byte file, and a second "host" value
    // after it. This checks that read-back values keep their order.
    return text_part("a", "short") + text_part("host", value) + file_part("f", "x", "c") +
           text_part("host", "second") + close_line;
}

TEST(Multipart, TextValueOverThePoolGoesToTheSpillFileAndComesBack)
{
    test_support::temp_dir dir("form-test");
    const std::string body = form_with(long_value());
    // With default limits nothing spills, so this result is what every pooled parse must match.
    const outcome want = parse_in_two(body, 0, {});
    ASSERT_EQ(want.error, form_error::none);
    for (std::size_t split = 0; split <= body.size(); ++split) {
        SCOPED_TRACE(testing::Message() << "split " << split);
        // 4 KiB while bodies are read, and 4 KiB more for values read back; no floor.
        web::form::memory_pool pool(8 * 1024, 4 * 1024);
        multipart_limits limits{.temp_dir = dir.path(), .pool = &pool, .memory_floor = 0};
        EXPECT_EQ(parse_in_two(body, split, limits), want);
        // The parser and its form are gone, so every byte charged to the pool must have been
        // returned.
        EXPECT_EQ(pool.in_use(), 0);
    }

    // The value lay in the spill file; what is read back is charged with the form.
    web::form::memory_pool pool(8 * 1024, 4 * 1024);
    multipart_form form;
    {
        multipart_parser parser(boundary,
                                {.temp_dir = dir.path(), .pool = &pool, .memory_floor = 0});
        ASSERT_EQ(parse_pieces(parser, {body}), form_error::none);
        form = parser.take_form();
    }
    ASSERT_NE(form.spill, nullptr);
    // Only the long value spilled; the one-byte file stayed in memory.
    EXPECT_EQ(form.spill->size(), 5000U);
    EXPECT_EQ(form.values.at("host").at(0), long_value());
    // The read-back value stays charged to the pool while form holds it.
    EXPECT_GE(pool.in_use(), 5000);
    EXPECT_LE(pool.in_use(), pool.ceiling());
    form = {};
    // Dropping the form gives its charge back.
    EXPECT_EQ(pool.in_use(), 0);
}

TEST(Multipart, PoolLimits)
{
    constexpr std::int64_t kib = 1024;
    test_support::temp_dir dir("form-test");
    const std::string long_header =
        "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(5000, 'p') +
        "\r\n\r\nv\r\n" + close_line;
    const std::string ordinary = form_with("host value");

    struct test_case {
        const char* name;
        std::int64_t floor;
        std::int64_t taken; // by other forms
        std::string body;
        form_error want;
        bool spill_file;
    };

    const test_case cases[] = {
        // A header cannot go to the spill file; it fits an idle pool as it did without one.
        {"long header over the pool", 0, 4 * kib, long_header, form_error::too_large, false},
        {"long header within the floor", 8 * kib, 4 * kib, long_header, form_error::none, false},
        // What ordinary forms hold stays within the floor: they do not depend on other forms.
        {"ordinary form, pool taken", kib, 8 * kib, ordinary, form_error::none, false},
        {"long value, pool taken", kib, 8 * kib, form_with(long_value()), form_error::none, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 8 KiB while bodies are read, and 8 KiB more for values read back.
        web::form::memory_pool pool(16 * kib, 8 * kib);
        web::form::memory_share other(pool);
        // Fills part of the pool as other forms would; a floor above this much lets the parser
        // ignore it.
        ASSERT_TRUE(other.resize(c.taken));
        multipart_parser parser(boundary,
                                {.temp_dir = dir.path(), .pool = &pool, .memory_floor = c.floor});
        EXPECT_EQ(parse_pieces(parser, {c.body}), c.want);
        EXPECT_LE(pool.in_use(), pool.ceiling());
        if (c.want == form_error::none) {
            EXPECT_EQ(parser.take_form().spill != nullptr, c.spill_file);
        }
    }
    // With no pool, the same long header parses, so the refusal above comes from the pool alone.
    EXPECT_EQ(parse_in_two(long_header, 0, {}).error, form_error::none);
}

TEST(Multipart, ValuesWaitForRoomToComeBack)
{
    test_support::temp_dir dir("form-test");
    web::form::memory_pool pool(8 * 1024, 4 * 1024);
    multipart_parser parser(boundary, {.temp_dir = dir.path(), .pool = &pool, .memory_floor = 0});
    // feed() alone does the disk work here, since done() is already true afterwards with 5000
    // bytes spilled.
    parser.feed(form_with(long_value()));
    ASSERT_TRUE(parser.done());
    ASSERT_EQ(parser.spilled_value_bytes(), 5000);
    {
        web::form::memory_share finishing(pool);
        // Takes 6 KiB of the 8 KiB ceiling, leaving 2 KiB, less than the 5000 bytes needed to read
        // the value back.
        ASSERT_TRUE(finishing.resize_from_reserve(6 * 1024));
        EXPECT_FALSE(parser.reserve_for_values());
    }
    // The 6 KiB went back when finishing was destroyed, so the room is now granted.
    EXPECT_TRUE(parser.reserve_for_values());
    EXPECT_EQ(parser.disk_work(), form_error::none);
    EXPECT_EQ(parser.take_form().values.at("host").at(0), long_value());
}

// commit() stops where the spill file is needed: created, written, or removed after a failure.
TEST(Multipart, CommitLeavesTheDiskToDiskWork)
{
    test_support::temp_dir dir("form-test");
    web::form::memory_pool pool(8 * 1024, 4 * 1024);
    const std::string spilling_file = file_part("f", "a", std::string(100, 'c'));
    const std::string spilling_text = text_part("host", long_value());
    // Covers a spilled file and a spilled text value, each followed by either the closing line or
    // a bad header.
    for (const std::string& first : {spilling_file, spilling_text}) {
        for (const char* then : {"\r\n--XyZ--\r\n", "--XyZ\r\nbad header\r\n\r\n"}) {
            multipart_parser parser(
                boundary,
                {.file_memory = 10, .temp_dir = dir.path(), .pool = &pool, .memory_floor = 0});
            std::string body = first + then;
            std::span<char> room = parser.prepare();
            // The whole body fits in one window, so a single commit() sees every part.
            ASSERT_GE(room.size(), body.size());
            std::copy(body.begin(), body.end(), room.begin());
            // Even the bad header does not fail commit(): the error is reported by the disk_work()
            // that follows.
            EXPECT_EQ(parser.commit(body.size()), form_error::none);
            EXPECT_TRUE(parser.needs_disk());
            // commit() has not created the spill file yet.
            EXPECT_TRUE(test_support::list_dir(dir.path()).empty());

            // The bad tail starts with "--XyZ" and the good one with "\r\n".
            const bool bad = then[0] == '-';
            EXPECT_EQ(parser.disk_work(), bad ? form_error::malformed_header : form_error::none);
            EXPECT_FALSE(parser.needs_disk());
            // A failure removes the spill file within the same disk_work(); a success leaves it
            // for the form.
            EXPECT_EQ(test_support::list_dir(dir.path()).size(), bad ? 0U : 1U);
        }
    }
}

} // namespace
