#pragma once

#include "web/server/server.hpp"
#include "web/server/stream_socket.hpp"

namespace web::server {

/// Serves the requests of one connection, one after another, until it closes. While the
/// connection idles between requests it holds no coroutine, no buffer and no pending operation:
/// only the socket, parked with the event loop's idle waiter. Between the requests of a busy
/// client it waits on its socket in its own coroutine instead, holding no buffer, until it has
/// been quiet for a while.
void serve_connection(stream_socket socket, const route_table& routes);

} // namespace web::server
