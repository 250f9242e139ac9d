#pragma once

// The files an event loop opened for replies in its current turn, shared by every request it
// serves in that turn: a page that many clients ask for at once is opened, examined and closed
// once, not once per request, and a small one read once. Nothing outlives the turn, so a file
// changed on disk is seen by the next one; and a file this process renames into place (a
// publication) drops what every loop holds at once, so a client that has its receipt never reads
// the old content back from here.

#include "web/files/file_plan.hpp"

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace web::server {

/// The bytes of a small file read once for a turn; they stay valid while a copy of this is held,
/// even after the turn ended.
struct kept_bytes {
    std::shared_ptr<const char[]> data; // NOLINT(modernize-avoid-c-arrays): never zeroed
    std::size_t size = 0;

    [[nodiscard]] std::string_view view() const noexcept { return {data.get(), size}; }

    explicit operator bool() const noexcept { return data != nullptr; }
};

/// One per event loop (an I/O context service). Only regular files that opened without a failure
/// are kept: a directory's descriptor is read from its own position, and a failure is cheap to
/// meet again.
///
/// A turn ends once every handler that was waiting to run when the turn's first file was kept has
/// run: the cache is emptied by a handler posted behind them. A request whose bytes are read
/// after that, even on a connection served in the turn, opens the file again.
class open_file_cache : public asio::execution_context::service {
public:
    using key_type = open_file_cache;
    static asio::execution_context::id id;

    explicit open_file_cache(asio::execution_context& context);

    /// The cache of the loop that runs `context`.
    static open_file_cache& of(asio::execution_context& context);

    /// The file kept for `path` in this turn, or nullptr.
    [[nodiscard]] std::shared_ptr<const files::open_result> find(std::string_view path);

    /// Keeps `opened`, the file at `path`, for the rest of the turn. `renames_before` is
    /// renames_so_far() read before the file was opened: when a rename came since, the file may be
    /// the one it replaced, and is not kept.
    void keep(std::string path, std::shared_ptr<const files::open_result> opened,
              std::uint64_t renames_before);

    /// The bytes of the file kept in this turn whose descriptor is `fd`, read once for the turn;
    /// none when no file of that descriptor is kept, when it is larger than 16 KiB, or when
    /// reading it gave fewer bytes than its attributes said.
    [[nodiscard]] kept_bytes contents(int fd);

    /// How many times this process has renamed a file into place so far.
    [[nodiscard]] static std::uint64_t renames_so_far() noexcept;

    /// Called by the store right after it renamed a file into place (on any thread): every loop
    /// drops what it holds before its next look-up.
    static void file_renamed() noexcept;

private:
    void shutdown() override;

    /// Empties the cache when a rename came since its entries were made.
    void drop_if_renamed();

    struct entry {
        std::string path;
        std::shared_ptr<const files::open_result> opened;
        kept_bytes contents; // once asked for
    };

    asio::io_context& context_;
    std::vector<entry> entries_;
    std::uint64_t renames_seen_ = 0; // renames_so_far() when the entries were made
    bool clear_posted_ = false;
};

} // namespace web::server
