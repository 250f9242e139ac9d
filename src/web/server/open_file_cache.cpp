#include "web/server/open_file_cache.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <sys/stat.h>
#include <utility>

namespace web::server {

namespace {

// A turn serves a handful of distinct files; past this many, further files are opened per request.
constexpr std::size_t max_entries = 32;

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
    entries_.push_back({std::move(path), std::move(opened)});
    if (!clear_posted_) {
        clear_posted_ = true;
        asio::post(context_, [this] {
            clear_posted_ = false;
            entries_.clear();
        });
    }
}

void open_file_cache::shutdown()
{
    entries_.clear();
}

} // namespace web::server
