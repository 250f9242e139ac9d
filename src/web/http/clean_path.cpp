#include "web/http/clean_path.hpp"

namespace web::http {

std::string clean_path(std::string_view p)
{
    if (p.empty()) {
        return ".";
    }
    const bool rooted = p.front() == '/';
    const std::size_t n = p.size();
    std::string out;
    out.reserve(n);
    std::size_t r = 0;
    std::size_t dotdot = 0; // out[:dotdot] cannot be backtracked over by ".."
    if (rooted) {
        out.push_back('/');
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (p[r] == '/' || (p[r] == '.' && (r + 1 == n || p[r + 1] == '/'))) {
            ++r; // a repeated slash or a "." segment
        } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
            r += 2; // ".." segment: remove the one before it
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/') {
                    --w;
                }
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) {
                    out.push_back('/');
                }
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
                out.push_back('/');
            }
            while (r < n && p[r] != '/') {
                out.push_back(p[r++]);
            }
        }
    }
    if (out.empty()) {
        return ".";
    }
    return out;
}

std::string clean_url_path(std::string_view path)
{
    if (path.empty()) {
        return "/";
    }
    std::string cleaned;
    if (path.front() != '/') {
        std::string rooted;
        rooted.reserve(path.size() + 1);
        rooted += '/';
        rooted += path;
        cleaned = clean_path(rooted);
    } else {
        cleaned = clean_path(path);
    }
    if (path.back() == '/' && cleaned != "/") {
        cleaned += '/';
    }
    return cleaned;
}

bool is_clean_url_path(std::string_view path) noexcept
{
    if (path.empty() || path.front() != '/') {
        return false;
    }
    // Every element after a "/" must be a name: not empty (a repeated "/"; a trailing "/" alone
    // is kept), not "." and not "..".
    for (std::size_t slash = 0; slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
        const auto element = path.substr(slash + 1, path.find('/', slash + 1) - slash - 1);
        if ((element.empty() && slash + 1 != path.size()) || element == "." || element == "..") {
            return false;
        }
    }
    return true;
}

} // namespace web::http
