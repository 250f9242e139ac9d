#include "publishing/publishing.hpp"

namespace publishing {

task<void> publicarHandler(response& /*res*/, request& /*req*/)
{
    co_return;
}

} // namespace publishing
