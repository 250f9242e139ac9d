#pragma once

// The coroutine type of handlers and of everything that does I/O on a connection.

#include <asio/awaitable.hpp>

namespace web::server {

/// A coroutine running on the server's I/O context.
template <typename T = void>
using task = asio::awaitable<T>;

} // namespace web::server
