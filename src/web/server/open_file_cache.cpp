#include "web/server/open_file_cache.hpp"

#include "web/os/descriptor_io.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <span>
#include <sys/stat.h>
#include <utility>

namespace web::server {

namespace {

// A turn serves a handful of distinct files; past this many, further files are opened per request.
constexpr std::size_t max_entries = 32;

// Files up to this size are read once a turn and sent from memory: a read system call a request
// less, at most this much memory an entry for the rest of the turn.
constexpr std::uint64_t small_file = std::uint64_t{16} * 1024;

std::atomic<std::uint64_t> renames{0};

} // namespace

asio::execution_context::id open_file_cache::id;

open_file_cache::open_file_cache(asio::execution_context& context)
    : service(context), context_(static_cast<asio::io_context&>(context))
{
    entries_.reserve(max_entries);
}

open_file_cache& open_file_cache::of(asio::execution_context& context)
{
    return asio::use_service<open_file_cache>(context);
}

std::uint64_t open_file_cache::renames_so_far() noexcept
{
    return renames.load(std::memory_order_acquire);
}

void open_file_cache::file_renamed() noexcept
{
    renames.fetch_add(1, std::memory_order_acq_rel);
}

void open_file_cache::drop_if_renamed()
{
    const auto now = renames_so_far();
    if (now != renames_seen_) {
        entries_.clear();
        renames_seen_ = now;
    }
}

std::shared_ptr<const files::open_result> open_file_cache::find(std::string_view path)
{
    drop_if_renamed();
    const auto it = std::ranges::find(entries_, path, &entry::path);
    return it == entries_.end() ? nullptr : it->opened;
}

void open_file_cache::keep(std::string path, std::shared_ptr<const files::open_result> opened,
                           std::uint64_t renames_before)
{
    drop_if_renamed();
    const auto& [file, failed] = *opened;
    if (renames_before != renames_seen_ || failed || !S_ISREG(file.st.st_mode) ||
        entries_.size() == max_entries) {
        return;
    }
    entries_.push_back({std::move(path), std::move(opened), {}});
    if (!clear_posted_) {
        clear_posted_ = true;
        asio::post(context_, [this] {
            clear_posted_ = false;
            entries_.clear();
        });
    }
}

kept_bytes open_file_cache::contents(int fd)
{
    const auto it = std::ranges::find_if(
        entries_, [fd](const entry& e) { return e.opened->first.fd.get() == fd; });
    if (it == entries_.end()) {
        return {};
    }
    if (!it->contents) {
        const auto size = static_cast<std::uint64_t>(it->opened->first.st.st_size);
        if (size > small_file) {
            return {};
        }
        // Read into storage that is not zeroed first: every byte is overwritten, or none is kept.
        // NOLINTNEXTLINE(modernize-avoid-c-arrays): the buffer type of kept_bytes
        auto bytes = std::make_shared_for_overwrite<char[]>(static_cast<std::size_t>(size));
        if (os::read_at(fd, 0, std::span(bytes.get(), static_cast<std::size_t>(size))) != size) {
            return {};
        }
        it->contents = {std::move(bytes), static_cast<std::size_t>(size)};
    }
    return it->contents;
}

void open_file_cache::shutdown()
{
    entries_.clear();
}

} // namespace web::server
