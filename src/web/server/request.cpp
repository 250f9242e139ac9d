#include "web/server/request.hpp"

#include "web/server/body_reader.hpp"

namespace web::server {

std::string request::remote_address() const
{
    return peer_address(peer_socket_);
}

bool request::has_body() const noexcept
{
    return body_ != nullptr && body_->declared();
}

task<std::size_t> request::read_body(std::span<char> out)
{
    if (body_ == nullptr) {
        co_return 0;
    }
    co_return co_await body_->read(out);
}

bool request::body_failed() const noexcept
{
    return body_ != nullptr && body_->failed();
}

void request::keep_until_done(std::shared_ptr<void> resource)
{
    if (body_ != nullptr) {
        body_->keep(std::move(resource));
    }
}

} // namespace web::server
