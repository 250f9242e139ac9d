#pragma once

#include "web/http/request_head.hpp"
#include "web/server/task.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace web::server {

class exchange;

/// A request as a handler sees it: the head, the peer, and a reader for the body. A view of the
/// exchange in flight, which owns them.
class request {
public:
    explicit request(exchange& ex) noexcept : exchange_(&ex) {}

    [[nodiscard]] const http::request_head& head() const noexcept;

    [[nodiscard]] const std::string& method() const noexcept { return head().method; }

    /// The percent-decoded path.
    [[nodiscard]] const std::string& path() const noexcept { return head().path; }

    /// The path as received when it is not the default escaping of path(), else "".
    [[nodiscard]] const std::string& raw_path() const noexcept { return head().raw_path; }

    [[nodiscard]] const std::string& raw_query() const noexcept { return head().raw_query; }

    [[nodiscard]] const http::header_map& headers() const noexcept { return head().headers; }

    /// Client address and port, as "127.0.0.1:5555" or "[::1]:5555" (looked up when asked).
    [[nodiscard]] std::string remote_address() const;

    /// True when the request declares a body (a Content-Length above 0, or chunked).
    [[nodiscard]] bool has_body() const noexcept;

    /// Reads up to out.size() bytes of the body into `out`; 0 at the end of the body or when
    /// reading failed (see body_failed()). The first read sends "100 Continue" when the client
    /// asked for it.
    [[nodiscard]] task<std::size_t> read_body(std::span<char> out);

    /// True when reading the body failed: the client went away or the chunked coding is broken.
    [[nodiscard]] bool body_failed() const noexcept;

    /// Keeps `resource` alive until the reply has been sent in full (or has failed); then it is
    /// released. Temporary files of a request hang here.
    void keep_until_done(std::shared_ptr<void> resource);

private:
    exchange* exchange_;
};

} // namespace web::server
