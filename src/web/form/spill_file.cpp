#include "web/form/spill_file.hpp"

#include "web/form/spill_registry.hpp"
#include "web/os/descriptor_io.hpp"
#include "web/os/random.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace web::form {

namespace {

constexpr int max_attempts = 10000;

// Pieces at least this long go straight to the file; shorter ones are gathered up to
// gather_size first.
constexpr std::size_t direct_write = std::size_t{64} * 1024;
constexpr std::size_t gather_size = std::size_t{256} * 1024;

// Each time this many more bytes are written, their write-back to the disk starts, and the
// write-back of those before them is waited for: a large content reaches the disk while it
// arrives, so that the flush before its receipt has little left to do, and what it leaves dirty
// in the page cache stays within two pieces.
constexpr std::uint64_t writeback_piece = std::uint64_t{8} * 1024 * 1024;

} // namespace

std::string temp_directory()
{
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') {
        return "/tmp";
    }
    return dir;
}

std::unique_ptr<spill_file> spill_file::create(std::string_view directory, std::error_code& ec)
{
    std::string dir = directory.empty() ? temp_directory() : std::string(directory);
    if (dir.find('\0') != std::string::npos) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    // The file is made, and removed, by its name in this descriptor: its directory's path may be
    // of any length.
    const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        ec.assign(errno, std::generic_category());
        return nullptr;
    }
    if (dir.back() != '/') {
        dir.push_back('/');
    }
    // A stop signal must not come between the file's creation and its entry in the registry on
    // this thread: it would wait for the entry that this thread cannot finish.
    sigset_t stop_signals;
    sigset_t old_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);
    std::unique_ptr<spill_file> made;
    ec = std::make_error_code(std::errc::file_exists);
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        std::string name = "multipart-" + std::to_string(os::random_value<std::uint32_t>());
        int slot = spill_registry::claim(dir_fd, name);
        if (slot == spill_registry::stopping) {
            ec = std::make_error_code(std::errc::interrupted);
            break;
        }
        int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        int open_errno = errno;
        if (fd >= 0) {
            if (slot >= 0) {
                spill_registry::publish(slot);
            }
            ec.clear();
            made.reset(new spill_file(fd, dir_fd, dir + name, slot));
            break;
        }
        if (slot >= 0) {
            spill_registry::release(slot);
        }
        if (open_errno != EEXIST) {
            ec.assign(open_errno, std::generic_category());
            break;
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (!made) {
        ::close(dir_fd);
    }
    return made;
}

spill_file::spill_file(int fd, int dir_fd, std::string path, int slot)
    : fd_(fd), dir_fd_(dir_fd), path_(std::move(path)), slot_(slot)
{
}

spill_file::~spill_file()
{
    remove();
}

std::error_code spill_file::append(std::string_view bytes)
{
    if (fd_ < 0) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    size_ += bytes.size();
    // Large pieces go straight out; small ones are gathered so that writes stay large.
    if (bytes.size() >= direct_write) {
        if (std::error_code ec = write_buffered()) {
            return ec;
        }
        return write_out(bytes);
    }
    if (buffer_.capacity() < gather_size) {
        buffer_.reserve(gather_size);
    }
    buffer_.append(bytes);
    if (buffer_.size() >= gather_size) {
        return write_buffered();
    }
    return {};
}

std::error_code spill_file::write_buffered()
{
    if (fd_ < 0) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    std::error_code ec = write_out(buffer_);
    buffer_.clear();
    return ec;
}

std::error_code spill_file::write_out(std::string_view bytes)
{
    if (std::error_code ec = os::write_all(fd_, bytes)) {
        return ec;
    }
    written_ += bytes.size();
    if (written_ - writeback_started_ < writeback_piece) {
        return {};
    }
    const auto at = [](std::uint64_t offset) { return static_cast<off_t>(offset); };
    if (::sync_file_range(fd_, at(writeback_started_), at(written_ - writeback_started_),
                          SYNC_FILE_RANGE_WRITE) != 0 ||
        // (A length of 0 would mean "to the end of the file".)
        (writeback_started_ > writeback_waited_ &&
         ::sync_file_range(fd_, at(writeback_waited_), at(writeback_started_ - writeback_waited_),
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER) != 0)) {
        // A write-back error is reported once per file: the flush before a receipt would not
        // see it again, so it fails the writing here. Where ranges cannot be written back, the
        // flush writes everything.
        if (errno != EINVAL && errno != ENOSYS && errno != ESPIPE) {
            return {errno, std::generic_category()};
        }
    }
    writeback_waited_ = writeback_started_;
    writeback_started_ = written_;
    return {};
}

void spill_file::remove() noexcept
{
    if (fd_ < 0) {
        return;
    }
    ::unlinkat(dir_fd_, path_.c_str() + path_.rfind('/') + 1, 0);
    if (slot_ >= 0) {
        spill_registry::release(slot_);
        slot_ = -1;
    }
    ::close(fd_);
    fd_ = -1;
    ::close(dir_fd_); // after the release: the registry holds it until then
    dir_fd_ = -1;
    buffer_ = std::string();
}

} // namespace web::form
