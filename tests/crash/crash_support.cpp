#include "crash/crash_support.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace crash_test {

namespace {

constexpr std::uint16_t port = 8080;
constexpr std::string_view boundary = "limite-de-prueba";

} // namespace

server_process::server_process(const launch& how) : error_file_(how.dir / "server-stderr.log")
{
    std::vector<std::string> env_strings;
    std::map<std::string, std::string> env = how.env;
    if (how.preload_shim) {
        env["LD_PRELOAD"] = STOP_SHIM;
        // The shim comes before the sanitizer runtime in the list of libraries.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] =
            std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    }
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq == std::string::npos || !env.contains(entry.substr(0, eq))) {
            env_strings.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        env_strings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> args;
    if (how.own_network) {
        args = {"unshare",        "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\"",
                PUBLICADOR_BINARY};
    } else {
        args = {PUBLICADOR_BINARY};
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    const int err = ::open(error_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (::chdir(how.dir.c_str()) != 0) {
            ::_exit(126);
        }
        if (how.max_descriptors > 0) {
            rlimit limit{static_cast<rlim_t>(how.max_descriptors),
                         static_cast<rlim_t>(how.max_descriptors)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        if (how.own_network) {
            ::execvpe("unshare", argv.data(), envp.data());
        } else {
            ::execve(PUBLICADOR_BINARY, argv.data(), envp.data());
        }
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err);
    out_ = out[0];
}

server_process::~server_process()
{
    kill();
    ::close(out_);
}

bool server_process::ready(int ms)
{
    const std::string banner = "Servidor escuchando en http://localhost:8080\n";
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < banner.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[256];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got == banner;
}

bool server_process::stopped(int ms)
{
    for (int waited = 0; waited < ms; waited += 10) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (r == pid_ && WIFSTOPPED(status)) {
            return true;
        }
        if (r == pid_) {
            pid_ = -1; // it ended instead
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void server_process::resume()
{
    ::kill(pid_, SIGCONT);
}

void server_process::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

std::string server_process::error_log() const
{
    std::ifstream in(error_file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string publish_request(std::string_view host, std::string_view name, std::string_view content)
{
    std::string body = "--" + std::string(boundary) +
                       "\r\nContent-Disposition: form-data; name=\"contenido\"; filename=\"" +
                       std::string(name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += content;
    body += "\r\n--" + std::string(boundary) + "--\r\n";
    return "POST /publicar?host=" + std::string(host) +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=" +
           std::string(boundary) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

test_support::reply publish(std::string_view host, std::string_view name, std::string_view content)
{
    return test_support::exchange(port, publish_request(host, name, content));
}

test_support::reply get(std::string_view target)
{
    return test_support::exchange(port, "GET " + std::string(target) +
                                            " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

std::vector<std::string> links(const std::string& listing)
{
    std::vector<std::string> out;
    const std::string open = "<a href=\"";
    for (auto at = listing.find(open); at != std::string::npos; at = listing.find(open, at)) {
        at += open.size();
        const auto end = listing.find('"', at);
        out.push_back(listing.substr(at, end - at));
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string pattern(std::size_t size, char seed)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>(seed + i * 7 + i / 4093);
    }
    return s;
}

} // namespace crash_test
