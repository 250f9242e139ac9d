#pragma once

#include "web/server/server.hpp"

#include <asio/basic_stream_socket.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <string>

namespace web::server {

/// The socket type of a connection, as the listener accepts it (IPv4 or IPv6 TCP).
/// Its executor is the I/O context's own (smaller than a type-erased one: it is kept per idle
/// connection).
using stream_socket =
    asio::basic_stream_socket<asio::generic::stream_protocol, asio::io_context::executor_type>;

/// Serves the requests of one connection, one after another, until it closes. While the
/// connection idles between requests it holds no coroutine, no buffer and no pending operation:
/// only the socket, registered with the event loop's idle waiter.
void serve_connection(stream_socket socket, const route_table& routes);

} // namespace web::server
