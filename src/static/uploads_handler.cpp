#include "static/static_pages.hpp"

namespace static_pages {

task<void> uploadsHandler(response& /*res*/, request& /*req*/)
{
    co_return;
}

} // namespace static_pages
