#pragma once

#include <asio/basic_stream_socket.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>

namespace web::server {

/// The socket type of a connection, as the listener accepts it (IPv4 or IPv6 TCP).
/// Its executor is the I/O context's own (smaller than a type-erased one: it is kept per idle
/// connection).
using stream_socket =
    asio::basic_stream_socket<asio::generic::stream_protocol, asio::io_context::executor_type>;

} // namespace web::server
