#pragma once

// The page of a directory listing as a reply body. A directory of some thousands of entries takes
// milliseconds to read, sort and form, and its page megabytes: the work goes to the blocking pool,
// off the event loops, and the page is charged to the process's memory budget for as long as the
// reply holds it. A page that the budget cannot take goes out from an unnamed temporary file
// instead, the same bytes in the same framing.

#include "web/server/response.hpp"

#include <cstdint>

namespace web::server {

/// Sends the listing of the open directory `fd` (of `directory_size` bytes, as its attributes
/// say) with its Content-Type; 500 "Error reading directory" and a line in the error log when it
/// cannot be read; 503 when memory stays short for longer than a listing may wait.
task<void> send_listing_page(response& res, int fd, std::uint64_t directory_size);

} // namespace web::server
