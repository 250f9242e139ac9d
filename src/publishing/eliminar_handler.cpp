#include "publishing/publishing.hpp"

namespace publishing {

// Deletes nothing: every request gets an empty success reply.
task<void> eliminarHandler(response& /*res*/, request& /*req*/)
{
    co_return;
}

} // namespace publishing
