#include "web/server/request.hpp"

#include "web/server/exchange.hpp"

namespace web::server {

const http::request_head& request::head() const noexcept
{
    return exchange_->head();
}

std::string request::remote_address() const
{
    return peer_address(exchange_->socket());
}

bool request::has_body() const noexcept
{
    return exchange_->body().declared();
}

task<std::size_t> request::read_body(std::span<char> out)
{
    return exchange_->read_body(out);
}

bool request::body_failed() const noexcept
{
    return exchange_->body().failed();
}

void request::keep_until_done(std::shared_ptr<void> resource)
{
    exchange_->keep(std::move(resource));
}

} // namespace web::server
