#include "web/server/listing_reply.hpp"

#include "web/files/listing.hpp"
#include "web/files/open_file.hpp"
#include "web/form/memory_pool.hpp"
#include "web/form/spill_file.hpp"
#include "web/os/descriptor_io.hpp"
#include "web/os/unique_fd.hpp"
#include "web/server/pause.hpp"
#include "web/server/run_blocking.hpp"
#include "web/server/server.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <string>
#include <system_error>

namespace web::server {

namespace {

using form::memory_pool;
using form::memory_share;

// Directories up to this size (as their attributes give it: 20 to 50 bytes an entry, so some
// 20,000 to 50,000 entries, a few milliseconds of work) are listed on the loop itself: the hop to
// the blocking pool and back costs a listing of 10,000 entries about a tenth more CPU time.
constexpr std::uint64_t inline_directory_size = std::uint64_t{1024} * 1024;

// Pages held whole in memory may fill the memory budget up to this part of its ceiling, one
// sixth: a page can go out from a file instead, where a request head or a part header cannot.
// Eight readers of a folder of 100,000 entries (5.8 MB pages) grew the process by up to 65 MiB
// with a quarter and by 56 MiB with a sixth, for about a tenth more CPU per listing.
constexpr std::int64_t page_share_of_ceiling = 6;

// A page that goes out from a file is formed and written in parts of this size; a page no larger
// than one part always stays in memory, where it costs no more than the part would.
constexpr std::size_t file_part_bytes = std::size_t{256} * 1024;

// A listing waits this long in all for memory to become free before it is refused; it looks again
// after a pause that doubles from the first up to the last.
constexpr auto memory_wait_limit = std::chrono::seconds(30);
constexpr auto first_pause = std::chrono::milliseconds(5);
constexpr auto last_pause = std::chrono::milliseconds(200);

// The memory that reading and sorting a directory of `size` bytes takes, as far as its size
// tells: records of 24 bytes and a work area of the same size for each entry of some 24 bytes,
// and names of about half that.
std::int64_t reading_estimate(std::uint64_t size)
{
    constexpr std::uint64_t cap = std::uint64_t{1} << 40;
    return static_cast<std::int64_t>(std::min(size, cap) * 5 / 2);
}

// Where a formed page is held.
enum class page_place {
    memory,     // the page string
    file,       // an unnamed temporary file
    wants_file, // nowhere yet: it needs a file, which a loop thread does not write
    no_room,    // nowhere: neither the memory budget nor a file could take it
};

struct formed_page {
    std::error_code error; // the directory could not be read
    page_place place = page_place::memory;
    os::unique_fd file;
    std::uint64_t file_size = 0;
};

// An unnamed file in the temporary directory: nothing of it is left when the process ends, however
// it ends.
os::unique_fd unnamed_temporary_file()
{
    const std::string dir = form::temp_directory();
    return os::unique_fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

// Writes the page of `entries` to `fd` a part at a time; its length, or nothing on a write error.
std::optional<std::uint64_t> write_page(const files::directory_entries& entries, int fd)
{
    files::listing_pieces pieces(entries);
    std::string part;
    part.reserve(file_part_bytes + 4096);
    std::uint64_t written = 0;
    for (bool more = true; more;) {
        more = pieces.append_to(part, file_part_bytes);
        if (os::write_all(fd, part)) {
            return std::nullopt;
        }
        written += part.size();
        part.clear();
    }
    return written;
}

// Reads, sorts and forms the listing of the directory `fd` into `page`, or into a file when the
// budget has no room for it (unless `on_loop`: a loop thread never waits on a disk), charging
// what it holds to `share`. When it returns, `share` holds the page in memory, or nothing.
formed_page form_page(int fd, std::uint64_t directory_size, std::string& page, memory_share& share,
                      bool on_loop)
{
    formed_page formed;
    page.clear();
    if (!share.resize(reading_estimate(directory_size))) {
        formed.place = page_place::no_room;
        return formed;
    }
    formed.error =
        files::read_listing(fd, directory_size, [&](const files::directory_entries& entries) {
            auto& pool = memory_pool::process();
            // What reading took, charged while it is held (beyond the estimate when that was low).
            const std::int64_t reading =
                std::max(share.size(), static_cast<std::int64_t>(entries.memory_bytes()));
            (void)share.resize(reading);
            const std::size_t size = files::listing_body_size(entries);
            const auto page_bytes = static_cast<std::int64_t>(std::max(size, page.capacity()));
            if (share.resize(reading + page_bytes) &&
                (size <= file_part_bytes ||
                 pool.in_use() - reading <= pool.ceiling() / page_share_of_ceiling)) {
                files::append_listing_body(entries, page);
                return;
            }
            if (on_loop) {
                formed.place = page_place::wants_file;
                return;
            }
            if (auto file = unnamed_temporary_file()) {
                (void)share.resize(reading + static_cast<std::int64_t>(file_part_bytes));
                if (const auto written = write_page(entries, file.get())) {
                    formed.place = page_place::file;
                    formed.file = std::move(file);
                    formed.file_size = *written;
                    return;
                }
            }
            // No file to be had: memory then, as far as the whole budget goes.
            if (share.resize(reading + page_bytes)) {
                files::append_listing_body(entries, page);
                return;
            }
            formed.place = page_place::no_room;
        });
    (void)share.resize(
        formed.place == page_place::memory ? static_cast<std::int64_t>(page.capacity()) : 0);
    return formed;
}

} // namespace

task<void> send_listing_page(response& res, int fd, std::uint64_t directory_size)
{
    memory_share share(memory_pool::process());
    std::string page = files::take_page_buffer();
    formed_page formed;
    std::optional<std::chrono::steady_clock::time_point> give_up;
    bool on_loop = directory_size <= inline_directory_size;
    for (auto wait = first_pause;;) {
        if (on_loop) {
            formed = form_page(fd, directory_size, page, share, true);
        } else {
            formed = co_await run_blocking(
                [&] { return form_page(fd, directory_size, page, share, false); });
        }
        if (formed.place == page_place::wants_file) {
            on_loop = false;
            continue;
        }
        if (formed.place != page_place::no_room) {
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!give_up) {
            give_up = now + memory_wait_limit;
        } else if (now >= *give_up) {
            co_await error_reply(res, 503, "503 Service Unavailable");
            co_return;
        }
        co_await pause(wait);
        wait = std::min(wait * 2, last_pause);
    }
    if (formed.error) {
        log_error("http: error reading directory: " + formed.error.message());
        co_await error_reply(res, 500, "Error reading directory");
        co_return;
    }
    res.header().set("Content-Type", "text/html; charset=utf-8");
    if (formed.place == page_place::file) {
        co_await res.send_file(formed.file.get(), 0, formed.file_size);
    } else {
        co_await res.write(page);
        files::give_back_page_buffer(std::move(page));
    }
}

} // namespace web::server
