// A program run as a child process of the test, its standard output (and error) on pipes.

#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

/// How a child process is started. Every member has a default, so that a designated initializer
/// names only what it changes.
struct child_options {
    std::vector<std::string> argv{};          ///< argv[0] is the program (looked up on PATH)
    std::filesystem::path dir{};              ///< working directory when not empty
    std::map<std::string, std::string> env{}; ///< set on top of the test's environment
    std::filesystem::path error_file{};       ///< standard error goes there when set, else a pipe
    int max_descriptors = 0;                  ///< RLIMIT_NOFILE when not 0
};

/// A running child process; killed (SIGKILL) and reaped when destroyed.
class child_process {
public:
    /// Starts it; throws std::runtime_error when the pipes or the process cannot be made. When
    /// the working directory cannot be entered the child exits with 126, when the program
    /// cannot be run with 127.
    explicit child_process(const child_options& how);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    /// What it writes to standard output: up to `want` bytes, less when the pipe closes or `ms`
    /// pass first.
    [[nodiscard]] std::string read_out(std::size_t want, int ms)
    {
        return read_some(out_, want, ms);
    }

    /// The same for standard error; empty when it goes to a file.
    [[nodiscard]] std::string read_err(std::size_t want, int ms)
    {
        return read_some(err_, want, ms);
    }

    /// Waits up to `ms` for the process to end: its exit status, 128 + the signal that ended
    /// it, or nothing when it is still running.
    [[nodiscard]] std::optional<int> wait_exit(int ms);

    /// True once the process stopped (SIGSTOP and the like), waiting up to `ms`; false when it
    /// ended instead, or did neither in time.
    [[nodiscard]] bool wait_stopped(int ms);

    /// Sends `sig` to it; false when it has been reaped already or the signal could not be sent.
    bool signal(int sig);

    /// SIGKILL, and waits for the end.
    void kill();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

private:
    static std::string read_some(int fd, std::size_t want, int ms);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

} // namespace test_support
