#pragma once

// Waiting for an outcome that another thread reports, holding no thread meanwhile: a request whose
// disk work has been handed on (a flush that another thread runs for several requests at once)
// waits on its own loop, which serves the other connections until the outcome comes.

#include "web/server/task.hpp"

#include <functional>

namespace web::server {

/// Calls `start` with a function that reports the outcome (once, from any thread, now or later)
/// and suspends the calling coroutine until it has been called; the coroutine resumes on its own
/// executor with that outcome.
task<bool> wait_for_outcome(const std::function<void(std::function<void(bool)>)>& start);

} // namespace web::server
