#include "support/child_process.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace test_support {

namespace {

// The test's environment with `extra` set on top, as `name=value` strings.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra)
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq == std::string::npos || !extra.contains(entry.substr(0, eq))) {
            out.push_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        out.push_back(name + "=" + value);
    }
    return out;
}

// Pointers into `strings`, ended by a null pointer, as exec takes them.
std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

void close_if_open(int fd)
{
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace

child_process::child_process(const child_options& how)
{
    if (how.argv.empty()) {
        throw std::invalid_argument("child_process: no program");
    }
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    std::vector<std::string> env_strings = environment_with(how.env);
    std::vector<std::string> arg_strings = how.argv;
    const std::vector<char*> envp = pointers_to(env_strings);
    const std::vector<char*> argv = pointers_to(arg_strings);

    int out[2];
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    if (how.error_file.empty()) {
        if (::pipe2(err, O_CLOEXEC) != 0) {
            err[0] = err[1] = -1;
        }
    } else {
        err[1] = ::open(how.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (err[1] < 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("standard error of the child");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // dup2 leaves the copies open across exec; every other descriptor here is close-on-exec.
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (!how.dir.empty() && ::chdir(how.dir.c_str()) != 0) {
            ::_exit(126);
        }
        if (how.max_descriptors > 0) {
            const rlimit limit{static_cast<rlim_t>(how.max_descriptors),
                               static_cast<rlim_t>(how.max_descriptors)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
        close_if_open(out_);
        close_if_open(err_);
        throw std::runtime_error("fork");
    }
}

child_process::~child_process()
{
    kill();
    close_if_open(out_);
    close_if_open(err_);
}

std::string child_process::read_some(int fd, std::size_t want, int ms)
{
    std::string got;
    if (fd < 0) {
        return got;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::optional<int> child_process::wait_exit(int ms)
{
    for (int waited = 0; pid_ > 0; waited += 10) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (waited >= ms) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

bool child_process::wait_stopped(int ms)
{
    for (int waited = 0; pid_ > 0; waited += 10) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (r == pid_ && WIFSTOPPED(status)) {
            return true;
        }
        if (r == pid_) {
            pid_ = -1; // it ended instead
            return false;
        }
        if (waited >= ms) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool child_process::signal(int sig)
{
    return pid_ > 0 && ::kill(pid_, sig) == 0;
}

void child_process::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

} // namespace test_support
