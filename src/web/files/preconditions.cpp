#include "web/files/preconditions.hpp"

#include "web/http/chars.hpp"
#include "web/http/http_date.hpp"

namespace web::files {

namespace {

bool is_get_or_head(std::string_view method) noexcept
{
    return method == "GET" || method == "HEAD";
}

bool is_ows(char c) noexcept
{
    return http::chars::is(c, http::chars::byte_class::ows);
}

// etagc = %x21 / %x23-7E / obs-text (RFC 9110 section 8.8.3)
bool is_etagc(char c) noexcept
{
    const auto u = static_cast<unsigned char>(c);
    return u == 0x21 || (u >= 0x23 && u != 0x7F);
}

// A field that is absent and one that is present but empty count the same.
std::optional<std::string_view> non_empty(const http::header_map& headers, std::string_view name)
{
    auto v = headers.get(name);
    if (!v || v->empty()) {
        return std::nullopt;
    }
    return v;
}

std::optional<std::time_t> date_field(const http::header_map& headers, std::string_view name)
{
    auto v = non_empty(headers, name);
    if (!v) {
        return std::nullopt;
    }
    return http::parse_http_date(*v);
}

// If-Range = entity-tag / HTTP-date; a strong or weak tag begins with DQUOTE or "W/".
bool looks_like_etag(std::string_view v) noexcept
{
    return v.starts_with('"') || v.starts_with("W/");
}

} // namespace

std::optional<std::time_t> usable_mtime(const std::timespec& mtime) noexcept
{
    if (mtime.tv_sec == 0 && mtime.tv_nsec == 0) {
        return std::nullopt;
    }
    return mtime.tv_sec;
}

bool etag_list_has_star(std::string_view v) noexcept
{
    std::size_t i = 0;
    const std::size_t n = v.size();
    for (;;) {
        while (i < n && (is_ows(v[i]) || v[i] == ',')) {
            ++i;
        }
        if (i == n) {
            return false;
        }
        if (v[i] == '*') {
            return true;
        }
        if (v.substr(i).starts_with("W/")) {
            i += 2;
        }
        if (i == n || v[i] != '"') {
            return false;
        }
        ++i;
        while (i < n && is_etagc(v[i])) {
            ++i;
        }
        if (i == n || v[i] != '"') {
            return false;
        }
        ++i;
        while (i < n && is_ows(v[i])) {
            ++i;
        }
        if (i < n && v[i] != ',') {
            return false;
        }
    }
}

precondition_result check_preconditions(std::string_view method, const http::header_map& headers,
                                        std::optional<std::time_t> mtime)
{
    precondition_result r;
    const bool safe = is_get_or_head(method);

    if (auto im = non_empty(headers, "If-Match")) {
        if (!etag_list_has_star(*im)) {
            r.outcome = precondition_outcome::failed;
            return r;
        }
    } else if (auto ius = date_field(headers, "If-Unmodified-Since"); ius && mtime) {
        if (*mtime > *ius) {
            r.outcome = precondition_outcome::failed;
            return r;
        }
    }

    if (auto inm = non_empty(headers, "If-None-Match")) {
        if (etag_list_has_star(*inm)) {
            r.outcome = safe ? precondition_outcome::not_modified : precondition_outcome::failed;
            return r;
        }
    } else if (safe) {
        if (auto ims = date_field(headers, "If-Modified-Since"); ims && mtime) {
            if (*mtime <= *ims) {
                r.outcome = precondition_outcome::not_modified;
                return r;
            }
        }
    }

    if (safe) {
        if (auto ir = non_empty(headers, "If-Range")) {
            if (looks_like_etag(*ir)) {
                r.range_allowed = false;
            } else {
                auto date = http::parse_http_date(*ir);
                r.range_allowed = date && mtime && *date == *mtime;
            }
        }
    }
    return r;
}

bool listing_not_modified(std::string_view method, const http::header_map& headers,
                          std::optional<std::time_t> mtime)
{
    if (!is_get_or_head(method) || !mtime) {
        return false;
    }
    auto ims = date_field(headers, "If-Modified-Since");
    return ims && *mtime <= *ims;
}

} // namespace web::files
