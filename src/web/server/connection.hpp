#pragma once

#include "web/server/server.hpp"

#include <asio/generic/stream_protocol.hpp>
#include <string>

namespace web::server {

/// The socket type of a connection: TCP from the listener, or a local stream in tests.
using stream_socket = asio::generic::stream_protocol::socket;

/// Serves the requests of one connection, one after another, until it closes.
task<void> serve_connection(stream_socket socket, const route_table& routes,
                            std::string remote_address);

} // namespace web::server
