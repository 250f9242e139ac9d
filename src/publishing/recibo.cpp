#include "publishing/publishing.hpp"

namespace publishing {

task<void> enviarRecibo(response& /*res*/, std::string_view /*host*/)
{
    co_return;
}

} // namespace publishing
