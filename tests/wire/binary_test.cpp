// The built program on port 8080: its banner, one request, and a second copy refused. The test
// runs in a network namespace of its own, so the machine's port 8080 is never touched.

#include "support/namespaces.hpp"
#include "support/test_server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

/// A child process with its standard output and error on pipes.
struct child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    child(const fs::path& binary, const fs::path& dir)
    {
        int o[2];
        int e[2];
        if (::pipe(o) != 0 || ::pipe(e) != 0) {
            throw std::runtime_error("pipe");
        }
        pid = ::fork();
        if (pid == 0) {
            ::dup2(o[1], STDOUT_FILENO);
            ::dup2(e[1], STDERR_FILENO);
            ::close(o[0]);
            ::close(e[0]);
            if (::chdir(dir.c_str()) != 0) {
                std::_Exit(127);
            }
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(o[1]);
        ::close(e[1]);
        out = o[0];
        err = e[0];
    }

    ~child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(out);
        ::close(err);
    }

    /// Reads from `fd` until `want` bytes arrived, the pipe closes or `ms` pass.
    static std::string read_some(int fd, std::size_t want, int ms)
    {
        std::string got;
        while (got.size() < want) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) {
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

    /// Waits for the process to end; its exit status, or -1 when it does not end in time.
    int wait_exit(int ms)
    {
        for (int waited = 0; waited < ms; waited += 10) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(10000);
        }
        return -1;
    }
};

TEST(binary, banner_request_and_second_copy)
{
    if (const std::string why = test_support::enter_private_network(); !why.empty()) {
        GTEST_SKIP() << "needs a network namespace of its own: " << why;
    }
    const fs::path dir =
        fs::temp_directory_path() / ("publicador-wire-" + std::to_string(::getpid()));
    fs::create_directories(dir / "templates");
    fs::copy_file(fs::path(TEST_SOURCE_DIR) / "templates" / "interfaz_principal.html",
                  dir / "templates" / "interfaz_principal.html",
                  fs::copy_options::overwrite_existing);

    child first(PUBLICADOR_BINARY, dir);
    const std::string banner = "Servidor escuchando en http://localhost:8080\n";
    ASSERT_EQ(child::read_some(first.out, banner.size(), 20000), banner)
        << child::read_some(first.err, 4096, 1000);

    const auto rep = test_support::exchange(8080, "GET /crear HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(rep.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(rep.get("Content-Length"), "0");

    child second(PUBLICADOR_BINARY, dir);
    EXPECT_EQ(second.wait_exit(20000), 1);
    EXPECT_EQ(child::read_some(second.out, 1, 100), "");
    EXPECT_NE(child::read_some(second.err, 1000, 100).find("8080"), std::string::npos);

    fs::remove_all(dir);
}

} // namespace
