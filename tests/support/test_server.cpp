#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

running_server::running_server(web::server::route_table routes, unsigned threads)
    : routes_(std::move(routes)), server_(routes_, 0)
{
    server_.listen();
    port_ = server_.port();
    thread_ = std::thread([this, threads] { server_.run(threads); });
}

running_server::~running_server()
{
    server_.stop();
    thread_.join();
}

namespace {

bool iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

constexpr int timeout_ms = 10000;

} // namespace

bool reply::has(std::string_view name) const
{
    for (const auto& [k, v] : headers) {
        if (iequal(k, name)) {
            return true;
        }
    }
    return false;
}

std::string reply::get(std::string_view name) const
{
    for (const auto& [k, v] : headers) {
        if (iequal(k, name)) {
            return v;
        }
    }
    return {};
}

client::client(std::uint16_t port)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

client::~client()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void client::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return; // the server may close early; the reply tells
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void client::shutdown_send()
{
    ::shutdown(fd_, SHUT_WR);
}

bool client::fill()
{
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
        return false;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::size_t parse_reply(std::string_view bytes, bool no_body, bool at_eof, reply& out)
{
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return 0;
    }
    reply r;
    std::string_view head = bytes.substr(0, end);
    auto line_end = head.find("\r\n");
    r.status_line = std::string(head.substr(0, line_end));
    if (r.status_line.size() >= 12) {
        r.status = std::stoi(r.status_line.substr(9, 3));
    }
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!head.empty()) {
        const auto eol = head.find("\r\n");
        const auto line = head.substr(0, eol);
        const auto colon = line.find(':');
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        if (eol == std::string_view::npos) {
            break;
        }
        head.remove_prefix(eol + 2);
    }
    std::size_t pos = end + 4;
    if (r.status / 100 == 1 || r.status == 204 || r.status == 304) {
        no_body = true;
    }
    if (!no_body) {
        if (iequal(r.get("Transfer-Encoding"), "chunked")) {
            for (;;) {
                const auto eol = bytes.find("\r\n", pos);
                if (eol == std::string_view::npos) {
                    return 0;
                }
                const std::size_t size =
                    std::stoul(std::string(bytes.substr(pos, eol - pos)), nullptr, 16);
                if (bytes.size() < eol + 2 + size + 2) {
                    return 0;
                }
                r.body.append(bytes.substr(eol + 2, size));
                pos = eol + 2 + size + 2;
                if (size == 0) {
                    break;
                }
            }
        } else if (r.has("Content-Length")) {
            const std::size_t size = std::stoul(r.get("Content-Length"));
            if (bytes.size() < pos + size) {
                return 0;
            }
            r.body = std::string(bytes.substr(pos, size));
            pos += size;
        } else {
            if (!at_eof) {
                return 0;
            }
            r.body = std::string(bytes.substr(pos));
            pos = bytes.size();
        }
    }
    r.raw = std::string(bytes.substr(0, pos));
    out = std::move(r);
    return pos;
}

reply client::read_reply(bool no_body)
{
    bool eof = false;
    for (;;) {
        reply r;
        const std::size_t used = parse_reply(buffer_, no_body, eof, r);
        if (used > 0) {
            buffer_.erase(0, used);
            return r;
        }
        if (eof) {
            throw std::runtime_error("incomplete reply: [" + buffer_ + "]");
        }
        if (!fill()) {
            eof = true;
        }
    }
}

std::string client::read_all()
{
    while (fill()) {
    }
    std::string out = std::move(buffer_);
    buffer_.clear();
    return out;
}

bool client::closed_within(int ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) {
        return false;
    }
    char c = 0;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

reply exchange(std::uint16_t port, std::string_view request, bool no_body)
{
    client c(port);
    c.send(request);
    return c.read_reply(no_body);
}

} // namespace test_support
