#pragma once

#include "web/server/server.hpp"
#include "web/server/stream_socket.hpp"

namespace web::server {

/// Serves the requests of one connection, one after another, until it closes. Between requests
/// of an active client the connection waits on its socket in its own coroutine, holding no
/// buffer; once idle for a while it holds no coroutine and no pending operation either: only the
/// socket, parked with the event loop's idle waiter.
void serve_connection(stream_socket socket, const route_table& routes);

} // namespace web::server
