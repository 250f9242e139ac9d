#pragma once

#include "web/server/task.hpp"

#include <chrono>

namespace web::server {

/// Lets the calling coroutine wait `how_long` on its own loop, holding no thread meanwhile: how a
/// request that finds no room in the memory budget waits before it asks again.
task<void> pause(std::chrono::milliseconds how_long);

} // namespace web::server
