#include "support/namespaces.hpp"
#include "web/form/spill_file.hpp"
#include "web/form/spill_registry.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// How many spill files `dir` holds.
std::size_t spill_files_in(const fs::path& dir)
{
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        n += e.path().filename().string().rfind("multipart-", 0) == 0 ? 1 : 0;
    }
    return n;
}

// A temporary directory of the test's own.
class temp_dir {
public:
    temp_dir()
    {
        std::string tmpl = (fs::temp_directory_path() / "registry-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }

    ~temp_dir() { fs::remove_all(path_); }

    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    [[nodiscard]] const fs::path& path() const { return path_; }

    [[nodiscard]] std::size_t spill_files() const { return spill_files_in(path_); }

private:
    fs::path path_;
};

// Runs `body` in a child process; its wait status.
template <typename F>
int in_child(F body)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(SpillRegistry, StopSignalRemovesSpillFilesThenTakesItsDefaultAction)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        temp_dir dir;
        int status = in_child([&] {
            web::form::remove_spill_files_on_stop();
            std::error_code ec;
            auto kept = web::form::spill_file::create(dir.path().string(), ec);
            auto second = web::form::spill_file::create(dir.path().string(), ec);
            auto removed = web::form::spill_file::create(dir.path().string(), ec);
            if (!kept || !second || !removed) {
                std::_Exit(3);
            }
            removed.reset(); // gone already: its slot is free again
            (void)kept->append("content");
            ::raise(sig);
            std::_Exit(4); // not reached
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(dir.spill_files(), 0U);
    }
}

TEST(SpillRegistry, IgnoredSignalStaysIgnored)
{
    temp_dir dir;
    int status = in_child([&] {
        ::signal(SIGTERM, SIG_IGN);
        web::form::remove_spill_files_on_stop();
        std::error_code ec;
        auto kept = web::form::spill_file::create(dir.path().string(), ec);
        ::raise(SIGTERM);
        kept.release(); // leave the file: the signal changed nothing
        std::_Exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.spill_files(), 1U);
}

// The built program, stopped by a signal while a large upload is being read.

// Reads from `fd` until `want` bytes arrived, it closes, or `ms` pass without data.
std::string read_some(int fd, std::size_t want, int ms)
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

struct program {
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    program(const fs::path& dir, const fs::path& tmp)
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
            if (::chdir(dir.c_str()) != 0 || ::setenv("TMPDIR", tmp.c_str(), 1) != 0) {
                std::_Exit(127);
            }
            ::execl(PUBLICADOR_BINARY, PUBLICADOR_BINARY, static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        ::close(o[1]);
        ::close(e[1]);
        out = o[0];
        err = e[0];
    }

    ~program()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(out);
        ::close(err);
    }

    program(const program&) = delete;
    program& operator=(const program&) = delete;
};

int connect_8080()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

TEST(SpillRegistry, ProgramStoppedMidUploadLeavesNoSpillFile)
{
    if (std::string why = test_support::enter_private_network(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string banner = "Servidor escuchando en http://localhost:8080\n";
    const std::string head_of_form = "--b\r\nContent-Disposition: form-data; name=\"contenido\"; "
                                     "filename=\"big.bin\"\r\n\r\n";
    const std::size_t declared = 200 * 1024 * 1024;
    const std::string chunk(1024 * 1024, 'z');
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        temp_dir dir;
        fs::create_directory(dir.path() / "tmp");
        program p(dir.path(), dir.path() / "tmp");
        ASSERT_EQ(read_some(p.out, banner.size(), 20000), banner);

        const int fd = connect_8080();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "POST /publicar HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                 "multipart/form-data; boundary=b\r\nContent-Length: " +
                                     std::to_string(declared) + "\r\n\r\n" + head_of_form));
        // Past the 32 MiB kept in memory: the content is in a spill file now.
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(send_all(fd, chunk));
        }
        const fs::path tmp = dir.path() / "tmp";
        for (int waited = 0; waited < 20000 && spill_files_in(tmp) == 0; waited += 10) {
            ::usleep(10000);
        }
        ASSERT_EQ(spill_files_in(tmp), 1U);

        ASSERT_EQ(::kill(p.pid, sig), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
        p.pid = -1;
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(spill_files_in(tmp), 0U);
        EXPECT_EQ(read_some(p.out, 1, 100), "") << "nothing after the banner";
        EXPECT_EQ(read_some(p.err, 1, 100), "") << "nothing in the error log";
        ::close(fd);
    }
}

} // namespace
