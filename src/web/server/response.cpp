#include "web/server/response.hpp"

#include "web/http/chars.hpp"
#include "web/http/clean_path.hpp"
#include "web/http/escape.hpp"
#include "web/server/exchange.hpp"

#include <string>

namespace web::server {

http::header_map& response::header() noexcept
{
    return exchange_->header();
}

void response::set_status(int status) noexcept
{
    exchange_->set_status(status);
}

task<void> response::write(std::string_view bytes)
{
    return exchange_->write(bytes);
}

task<void> response::send_file(int fd, std::uint64_t offset, std::uint64_t length)
{
    return exchange_->send_file(fd, offset, length);
}

bool response::failed() const noexcept
{
    return exchange_->write_failed();
}

bool response::head_sent() const noexcept
{
    return exchange_->head_sent();
}

int response::status() const noexcept
{
    return exchange_->status();
}

task<void> error_reply(response& res, int status, std::string_view message)
{
    auto& h = res.header();
    h.erase("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    res.set_status(status);
    std::string body;
    body.reserve(message.size() + 1);
    body.append(message).push_back('\n');
    co_await res.write(body);
}

namespace {

bool has_scheme(std::string_view target)
{
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (http::chars::is_alpha(c) ||
            (i > 0 && http::chars::is(c, http::chars::byte_class::scheme))) {
            continue;
        }
        return c == ':' && i > 0;
    }
    return false;
}

} // namespace

task<void> redirect_reply(response& res, std::string_view method, std::string_view request_path,
                          std::string_view target, int status)
{
    std::string url(target);
    if (!has_scheme(url) && !url.starts_with("//")) {
        // Make a relative target absolute against the request's directory, then clean it,
        // keeping a trailing "/" and the query.
        if (url.empty() || url.front() != '/') {
            std::string_view old = request_path.empty() ? std::string_view("/") : request_path;
            url.insert(0, old.substr(0, old.rfind('/') + 1));
        }
        std::string query;
        if (auto q = url.find('?'); q != std::string::npos) {
            query = url.substr(q);
            url.resize(q);
        }
        const bool trailing = !url.empty() && url.back() == '/';
        url = http::clean_path(url);
        if (trailing && url.back() != '/') {
            url.push_back('/');
        }
        url += query;
    }
    auto& h = res.header();
    const bool had_type = h.contains("Content-Type");
    h.set("Location", http::percent_encode(url, http::chars::byte_class::ascii));
    if (!had_type && (method == "GET" || method == "HEAD")) {
        h.set("Content-Type", "text/html; charset=utf-8");
    }
    res.set_status(status);
    if (!had_type && method == "GET") {
        std::string body = "<a href=\"";
        body.append(http::html_escape(url)).append("\">").append(http::reason_phrase(status));
        body.append("</a>.\n\n");
        co_await res.write(body);
    }
}

} // namespace web::server
