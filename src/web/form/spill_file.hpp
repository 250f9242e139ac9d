#pragma once

// The spill file of one request: file contents that do not fit the form's memory budget are
// appended to it, each at its own offset. Named "multipart-" followed by a random 32-bit number
// in decimal, in the temporary directory; removed when the owner lets go of it, or by a stop
// signal while it exists (spill_registry).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace web::form {

/// The temporary directory: $TMPDIR when set and not empty, else "/tmp".
[[nodiscard]] std::string temp_directory();

class spill_file {
public:
    /// Creates a new spill file in `directory` ("" for temp_directory()): exclusively, mode 0600,
    /// drawing a new random name when one exists, up to 10000 attempts. Nothing on failure.
    [[nodiscard]] static std::unique_ptr<spill_file> create(std::string_view directory,
                                                            std::error_code& ec);

    ~spill_file();
    spill_file(const spill_file&) = delete;
    spill_file& operator=(const spill_file&) = delete;

    /// Appends `bytes` (buffered: small pieces are gathered into large writes).
    [[nodiscard]] std::error_code append(std::string_view bytes);

    /// Writes what append() buffered to the file (no flush to stable storage).
    [[nodiscard]] std::error_code write_buffered();

    /// Bytes appended so far (buffered ones included).
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

    /// The open descriptor (read-write), for reading contents back at their offsets.
    [[nodiscard]] int fd() const noexcept { return fd_; }

    [[nodiscard]] const std::string& path() const noexcept { return path_; }

    /// Removes the file and closes it now; later calls do nothing.
    void remove() noexcept;

private:
    spill_file(int fd, int dir_fd, std::string path, int slot);

    // Writes `bytes` at the end of the file, starting their write-back to the disk in pieces.
    [[nodiscard]] std::error_code write_out(std::string_view bytes);

    int fd_;
    int dir_fd_; // its directory (O_PATH), where it is removed by its name: the end of path_
    std::string path_;
    int slot_; // its place in the spill registry, or -1
    std::uint64_t size_ = 0;
    std::string buffer_;                  // appended bytes not yet written
    std::uint64_t written_ = 0;           // bytes written to the file
    std::uint64_t writeback_started_ = 0; // write-back started up to here
    std::uint64_t writeback_waited_ = 0;  // and ended up to here
};

} // namespace web::form
