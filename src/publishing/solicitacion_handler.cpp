#include "publishing/publishing.hpp"

namespace publishing {

task<void> solicitaciónHnandler(response& /*res*/, request& /*req*/)
{
    co_return;
}

} // namespace publishing
