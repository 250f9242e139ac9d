#include "web/files/listing.hpp"

#include "web/http/escape.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <tuple>
#include <unistd.h>
#include <utility>

namespace web::files {

// Why not readdir and std::ranges::sort over a vector of strings: a listing is the heaviest GET
// the service answers, and its sort was half of it. Sorting the 10,000 names of the load
// benchmark's folder takes some 2 ms as strings, 0.7 ms as 24-byte records by their 16-byte keys
// with std::sort, and 0.2 ms with the counting passes below; reading the records in place from
// getdents64 spares a string per name as well. Together they keep the listing at several times
// the speed of other servers' listings of the same folder.

namespace {

// Large enough that a directory of ten thousand entries takes two or three calls, and that the
// sort of such a directory needs no more room than this.
constexpr std::size_t dirent_buffer_size = std::size_t{256} * 1024;

// Memory a thread keeps between listings: enough for a directory of some 30,000 entries, and no
// more, so that one huge directory does not pin its memory for good.
constexpr std::size_t kept_buffer_bytes = std::size_t{2} << 20;

// The page buffer this thread gave back last; a coroutine may end on another thread than the one
// it took its buffer from, which only moves the buffer from one thread's hands to another's.
thread_local std::string kept_page;

// The record getdents64(2) fills; the kernel's struct linux_dirent64.
struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[]; // NOLINT(modernize-avoid-c-arrays): the kernel's record layout
};

bool names_directory(int dir_fd, const char* name, unsigned char type)
{
    if (type == DT_DIR) {
        return true;
    }
    if (type != DT_UNKNOWN && type != DT_LNK) {
        return false;
    }

    // A link to a directory is listed as one, as a visitor would follow it.
    struct stat st {};

    return ::fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The first 16 bytes of the `length`-byte name at `p`, zero-padded, as a big-endian number in two
// halves: comparing two such numbers compares the bytes in order, and a name never holds a NUL
// byte, so padding sorts first. Sixteen bytes must be readable at `p`, whatever the length.
std::pair<std::uint64_t, std::uint64_t> sort_key(const char* p, std::size_t length) noexcept
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, p, 8);
    std::memcpy(&low, p + 8, 8);
    static_assert(std::endian::native == std::endian::little);
    high = __builtin_bswap64(high);
    low = __builtin_bswap64(low);
    // Bytes past the name are cleared, so that a name has one key wherever it was read. (The
    // order would hold without: the name's NUL or zero padding comes first and decides.)
    if (length < 8) {
        high &= ~(~std::uint64_t{0} >> (8 * length));
        low = 0;
    } else if (length < 16) {
        low &= ~(~std::uint64_t{0} >> (8 * (length - 8)));
    }
    return {high, low};
}

std::pair<std::uint64_t, std::uint64_t> sort_key(std::string_view s) noexcept
{
    std::array<char, 16> bytes = {};
    std::memcpy(bytes.data(), s.data(), std::min(s.size(), bytes.size()));
    return sort_key(bytes.data(), s.size());
}

// Below this many entries a comparison sort beats the counting passes.
constexpr std::size_t radix_threshold = 64;

// From this many entries on, the counting passes take digits of 12 bits rather than 8.
constexpr std::size_t wide_digit_entries = 4096;

// A name shows as it stands, in its link and its text, when every byte stays in an escaped path
// and none needs an HTML character reference: "&" is the one byte that does both.
// A ":" is kept in a path too, but not in a link's first segment, where it would read as a
// scheme: such names take the escaped form as well.
// Names longer than a path element (only ever added by hand) take the escaped form too.
bool plain_name(std::string_view s) noexcept
{
    return s.size() <= NAME_MAX && std::all_of(s.begin(), s.end(), [](char c) {
               return http::chars::is_path_keep(c) && c != '&' && c != ':';
           });
}

} // namespace

void directory_entries::trim(std::size_t bytes)
{
    if (names_.capacity() + entries_.capacity() * sizeof(entry) + work_size_ > bytes) {
        std::string().swap(names_);
        std::vector<entry>().swap(entries_);
        work_.reset();
        work_size_ = 0;
    }
}

std::byte* directory_entries::work_area(std::size_t bytes)
{
    if (work_size_ < bytes) {
        work_.reset();
        work_size_ = std::max(bytes, dirent_buffer_size);
        // Zeroed once, so that every byte the directory read loads is a defined one.
        // NOLINTNEXTLINE(modernize-avoid-c-arrays): one allocation, never resized
        work_ = std::make_unique<std::byte[]>(work_size_);
    }
    return work_.get();
}

void directory_entries::add(std::string_view name, bool is_directory)
{
    add(name, sort_key(name), is_directory);
}

void directory_entries::add(std::string_view name, std::pair<std::uint64_t, std::uint64_t> key,
                            bool is_directory)
{
    entry e{};
    std::tie(e.key_high, e.key_low) = key;
    e.offset = static_cast<std::uint32_t>(names_.size());
    e.length = static_cast<std::uint16_t>(name.size());
    e.is_directory = is_directory;
    e.plain = plain_name(name);
    names_.append(name);
    entries_.push_back(e);
}

std::error_code directory_entries::read(int fd, std::uint64_t size_hint)
{
    // A directory's size is roughly the sum of its records, some 24 bytes for a short name: a
    // fair guess that spares the step-by-step growth of both buffers.
    constexpr std::uint64_t reserve_cap = std::uint64_t{64} << 20;
    if (size_hint > 0 && size_hint < reserve_cap) {
        entries_.reserve(entries_.size() + static_cast<std::size_t>(size_hint / 24));
        names_.reserve(names_.size() + static_cast<std::size_t>(size_hint / 2));
    }
    // Start from the beginning even if the descriptor was read before.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return {errno, std::generic_category()};
    }
    std::byte* const buffer = work_area(dirent_buffer_size);
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, dirent_buffer_size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {errno, std::generic_category()};
        }
        if (n == 0) {
            return {};
        }
        for (long pos = 0; pos < n;) {
            const auto* d = reinterpret_cast<const linux_dirent64*>(buffer + pos);
            pos += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            const std::string_view name_view(name);
            // A record's name is read in place: the key loads its 16 bytes at once, masked to
            // the name's length, wherever the buffer holds that many.
            const auto name_at =
                static_cast<std::size_t>(name - reinterpret_cast<const char*>(buffer));
            const auto key = name_at + 16 <= dirent_buffer_size ? sort_key(name, name_view.size())
                                                                : sort_key(name_view);
            add(name_view, key, names_directory(fd, name, d->d_type));
        }
    }
}

bool directory_entries::tail_less(const entry& a, const entry& b) const noexcept
{
    // Equal first 16 bytes (zero padding included): the rest decides, then the length.
    const std::string_view ra(names_.data() + a.offset, a.length);
    const std::string_view rb(names_.data() + b.offset, b.length);
    return ra < rb;
}

void directory_entries::sort()
{
    const auto key_less = [](const entry& a, const entry& b) {
        return a.key_high != b.key_high ? a.key_high < b.key_high : a.key_low < b.key_low;
    };
    const auto key_equal = [](const entry& a, const entry& b) {
        return a.key_high == b.key_high && a.key_low == b.key_low;
    };
    const std::size_t n = entries_.size();
    if (n < radix_threshold) {
        std::sort(entries_.begin(), entries_.end(), [&](const entry& a, const entry& b) {
            return key_equal(a, b) ? tail_less(a, b) : key_less(a, b);
        });
        return;
    }

    // A stable counting pass per digit of the keys, the lowest first, over the bits where keys
    // differ: in a directory of similar names most bits are the same in every key and need no
    // pass. A large directory takes digits of 12 bits, which hold the differing low halves of two
    // neighbouring bytes (two decimal digits of a name in one pass); a smaller one takes 8, where
    // clearing and summing 4,096 counts a pass would outweigh the entries.
    const entry& first = entries_[0];
    std::uint64_t differ_high = 0;
    std::uint64_t differ_low = 0;
    for (const auto& e : entries_) {
        differ_high |= e.key_high ^ first.key_high;
        differ_low |= e.key_low ^ first.key_low;
    }
    const unsigned width = n >= wide_digit_entries ? 12 : 8;

    struct digit {
        std::uint64_t entry::*half;
        unsigned shift;
    };

    std::array<digit, 16> digits{}; // a digit starts at a differing bit and spans 8 bits or more
    std::size_t passes = 0;
    for (const auto& [differ_bits, half] :
         {std::pair{differ_low, &entry::key_low}, std::pair{differ_high, &entry::key_high}}) {
        for (std::uint64_t differ = differ_bits; differ != 0;) {
            const auto shift = static_cast<unsigned>(std::countr_zero(differ));
            digits[passes++] = {half, shift};
            differ = shift + width >= 64 ? 0 : differ & (~std::uint64_t{0} << (shift + width));
        }
    }
    const std::uint64_t digit_mask = (std::uint64_t{1} << width) - 1;
    const auto digit_at = [digit_mask](const entry& e, const digit& d) {
        return static_cast<std::size_t>((e.*d.half >> d.shift) & digit_mask);
    };
    // Every pass's counts from one reading of the keys.
    const std::size_t buckets = std::size_t{1} << width;
    thread_local std::vector<std::uint32_t> counts;
    counts.assign(passes * buckets, 0);
    for (const auto& e : entries_) {
        for (std::size_t p = 0; p < passes; ++p) {
            ++counts[(p * buckets) + digit_at(e, digits[p])];
        }
    }
    // The second array lies in the work area, which the directory read no longer needs, when it
    // fits; a larger one is allocated apart, left uncleared, and given back as soon as the sort
    // ends, before the page that is formed next needs the room.
    entry* from = entries_.data();
    entry* to = nullptr;
    // NOLINTNEXTLINE(modernize-avoid-c-arrays): one allocation, never resized
    std::unique_ptr<entry[]> apart;
    if (n * sizeof(entry) <= work_size_) {
        std::uninitialized_default_construct_n(reinterpret_cast<entry*>(work_.get()), n);
        to = std::launder(reinterpret_cast<entry*>(work_.get()));
    } else {
        apart = std::make_unique_for_overwrite<entry[]>(n); // NOLINT(modernize-avoid-c-arrays)
        to = apart.get();
    }
    for (std::size_t p = 0; p < passes; ++p) {
        std::uint32_t* const c = counts.data() + (p * buckets);
        std::uint32_t start = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            start += std::exchange(c[b], start);
        }
        const digit d = digits[p];
        for (const entry* e = from; e != from + n; ++e) {
            to[c[digit_at(*e, d)]++] = *e;
        }
        std::swap(from, to);
    }
    if (from != entries_.data()) {
        std::copy(from, from + n, entries_.data());
    }

    // Runs of equal keys (names that share their first 16 bytes) are put in order by the rest.
    for (auto run = entries_.begin(); run != entries_.end();) {
        auto end = std::find_if(run + 1, entries_.end(),
                                [&](const entry& e) { return !key_equal(e, *run); });
        if (end - run > 1) {
            std::sort(run, end, [this](const entry& a, const entry& b) { return tail_less(a, b); });
        }
        run = end;
    }
}

void append_link_target(std::string& out, std::string_view name)
{
    const auto first_segment = name.substr(0, name.find('/'));
    if (first_segment.find(':') != std::string_view::npos) {
        out += "./";
    }
    http::append_percent_encoded(out, name, http::chars::byte_class::path_keep);
}

namespace {

constexpr std::string_view page_head = "<!doctype html>\n"
                                       "<meta name=\"viewport\" content=\"width=device-width\">\n"
                                       "<pre>\n";
constexpr std::string_view page_tail = "</pre>\n";
constexpr std::string_view line_open = "<a href=\"";
constexpr std::string_view line_middle = "\">";
constexpr std::string_view line_close = "</a>\n";
constexpr std::size_t line_frame = line_open.size() + line_middle.size() + line_close.size();

// The length of the line of a plain name.
constexpr std::size_t plain_line_size(std::size_t name_length, bool dir) noexcept
{
    return line_frame + (2 * (name_length + (dir ? 1 : 0)));
}

char* put(char* out, std::string_view text) noexcept
{
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Writes the line of a plain name at `out`: "<a href=\"N/\">N/</a>\n"; returns its end.
char* put_plain_line(char* out, std::string_view name, bool dir) noexcept
{
    out = put(out, line_open);
    out = put(out, name);
    if (dir) {
        *out++ = '/';
    }
    out = put(out, line_middle);
    out = put(out, name);
    if (dir) {
        *out++ = '/';
    }
    return put(out, line_close);
}

// Appends the line of a name that needs escaping: "<a href=\"LINK\">SHOWN</a>\n".
void append_escaped_line(std::string& body, std::string_view name, bool dir)
{
    std::string full(name);
    if (dir) {
        full += '/';
    }
    body += line_open;
    append_link_target(body, full);
    body += line_middle;
    http::append_html_escaped(body, full);
    body += line_close;
}

// Plain lines are sized from the entries alone and written in place in runs of about this many
// bytes: the room a run takes is cleared first, and stays in the cache until it is written.
constexpr std::size_t run_bytes_limit = std::size_t{64} * 1024;

// How many entries ahead the name is fetched while a run is written: the names lie in reading
// order, the lines go out in sorted order, and each name is a miss in the cache otherwise.
constexpr std::size_t name_prefetch_distance = 8;

} // namespace

std::string listing_body(const directory_entries& entries)
{
    std::string body;
    append_listing_body(entries, body);
    return body;
}

void append_listing_body(const directory_entries& entries, std::string& body)
{
    body.reserve(body.size() + listing_body_size(entries));
    listing_pieces(entries).append_to(body, std::string::npos);
}

std::size_t listing_body_size(const directory_entries& entries)
{
    std::size_t size = page_head.size() + page_tail.size();
    std::string escaped;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const bool dir = entries.is_directory(i);
        if (entries.is_plain(i)) {
            size += plain_line_size(entries.name_length(i), dir);
        } else {
            escaped.clear();
            append_escaped_line(escaped, entries.name(i), dir);
            size += escaped.size();
        }
    }
    return size;
}

bool listing_pieces::append_to(std::string& out, std::size_t bytes)
{
    if (!started_) {
        out += page_head;
        started_ = true;
    }
    const auto& entries = *entries_;
    const std::size_t count = entries.size();
    while (next_ < count && out.size() < bytes) {
        if (!entries.is_plain(next_)) {
            append_escaped_line(out, entries.name(next_), entries.is_directory(next_));
            ++next_;
            continue;
        }
        // A run of plain lines: sized, then written in place. A part ends after the first line
        // that takes it to `bytes`.
        const std::size_t at = out.size();
        std::size_t end = next_;
        std::size_t run = 0;
        while (end < count && entries.is_plain(end) && at + run < bytes && run < run_bytes_limit) {
            run += plain_line_size(entries.name_length(end), entries.is_directory(end));
            ++end;
        }
        out.resize(at + run);
        char* p = out.data() + at;
        for (; next_ < end; ++next_) {
            if (next_ + name_prefetch_distance < end) {
                __builtin_prefetch(entries.name(next_ + name_prefetch_distance).data());
            }
            p = put_plain_line(p, entries.name(next_), entries.is_directory(next_));
        }
    }
    if (next_ == count) {
        out += page_tail;
        ++next_;
        return false;
    }
    return next_ < count;
}

std::error_code read_listing(int fd, std::uint64_t size_hint,
                             const std::function<void(const directory_entries&)>& use)
{
    thread_local directory_entries entries;
    entries.clear();
    auto ec = entries.read(fd, size_hint);
    if (!ec) {
        entries.sort();
        use(entries);
    }
    entries.trim(kept_buffer_bytes);
    return ec;
}

std::error_code build_listing(int fd, std::uint64_t size_hint, std::string& page)
{
    page.clear();
    return read_listing(fd, size_hint, [&page](const directory_entries& entries) {
        append_listing_body(entries, page);
    });
}

std::string take_page_buffer()
{
    std::string page = std::move(kept_page);
    kept_page = std::string();
    page.clear();
    return page;
}

void give_back_page_buffer(std::string&& page)
{
    if (page.capacity() <= kept_buffer_bytes && page.capacity() > kept_page.capacity()) {
        kept_page = std::move(page);
    }
}

} // namespace web::files
