#include "web/http/router.hpp"

#include "web/http/clean_path.hpp"
#include "web/http/escape.hpp"

#include <algorithm>
#include <stdexcept>

namespace web::http {

namespace {

// The segments of a path after its leading "/": "/" is one empty segment, "/a/" is "a" and "".
// The segments of an escaped path are decoded one at a time, on demand, so that "%2F" stays
// inside its segment; those of a decoded path are compared as they are.
class path_segments {
public:
    path_segments(std::string_view path, bool escaped) : path_(path), escaped_(escaped)
    {
        count_ = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
    }

    [[nodiscard]] std::size_t size() const noexcept { return count_; }

    // True when segment `i` (decoded where it decodes) equals `literal`.
    [[nodiscard]] bool equals(std::size_t i, std::string_view literal)
    {
        std::string_view raw = raw_segment(i);
        if (!escaped_ || raw.find('%') == std::string_view::npos) {
            return raw == literal;
        }
        auto decoded = unescape_path(raw);
        return decoded ? *decoded == literal : raw == literal;
    }

    [[nodiscard]] bool empty_segment(std::size_t i) { return raw_segment(i).empty(); }

private:
    std::string_view raw_segment(std::size_t i)
    {
        // Segments are asked for in increasing order, so a cursor makes this linear.
        if (i < cursor_index_) {
            cursor_index_ = 0;
            cursor_ = 1;
        }
        while (cursor_index_ < i) {
            cursor_ = path_.find('/', cursor_) + 1;
            ++cursor_index_;
        }
        std::size_t end = path_.find('/', cursor_);
        return path_.substr(cursor_, end == std::string_view::npos ? end : end - cursor_);
    }

    std::string_view path_;
    bool escaped_ = false;
    std::size_t count_ = 0;
    std::size_t cursor_index_ = 0;
    std::size_t cursor_ = 1;
};

std::string with_query(std::string location, const request_head& head)
{
    if (!head.raw_query.empty()) {
        location += '?';
        location += head.raw_query;
    }
    return location;
}

} // namespace

std::size_t router::add(std::string_view pattern_text)
{
    if (pattern_text.empty() || pattern_text.front() != '/') {
        throw std::invalid_argument("route pattern must begin with \"/\"");
    }
    pattern p;
    p.subtree = pattern_text.back() == '/';
    std::string_view body = pattern_text.substr(1);
    if (p.subtree && !body.empty()) {
        body.remove_suffix(1);
    }
    while (!body.empty()) {
        std::size_t slash = body.find('/');
        p.segments.emplace_back(body.substr(0, slash));
        body = slash == std::string_view::npos ? std::string_view() : body.substr(slash + 1);
    }
    for (const auto& segment : p.segments) {
        p.text.append("/").append(segment);
    }
    if (p.subtree) {
        p.text += '/';
    }
    patterns_.push_back(std::move(p));
    return patterns_.size() - 1;
}

router::match_result router::match(std::string_view path, bool escaped) const
{
    match_result best;
    if (path.empty() || path.front() != '/') {
        return best;
    }
    std::size_t best_depth = 0;
    if (!escaped) {
        // The segments of a decoded path compare as they stand, so a pattern matches by its
        // text: an exact pattern is the whole path, a subtree pattern (with its "/") a prefix of
        // it, and the path's own route when it is the whole path.
        for (std::size_t i = 0; i < patterns_.size(); ++i) {
            const pattern& p = patterns_[i];
            const std::size_t k = p.segments.size();
            if ((best.found && k <= best_depth) ||
                !(p.subtree ? path.starts_with(p.text) : path == p.text)) {
                continue;
            }
            best.found = true;
            best.index = i;
            best.exact = path.size() == p.text.size();
            best_depth = k;
        }
        return best;
    }
    path_segments segs(path, escaped);
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        const pattern& p = patterns_[i];
        const std::size_t k = p.segments.size();
        if (p.subtree ? segs.size() <= k : segs.size() != k) {
            continue;
        }
        if (best.found && k <= best_depth) {
            continue; // the more literal segments, the more specific
        }
        bool same = true;
        for (std::size_t j = 0; j < k && same; ++j) {
            same = segs.equals(j, p.segments[j]);
        }
        if (!same) {
            continue;
        }
        best.found = true;
        best.index = i;
        best.exact = !p.subtree || (segs.size() == k + 1 && segs.empty_segment(k));
        best_depth = k;
    }
    return best;
}

bool router::wants_trailing_slash(std::string_view path, bool escaped, const match_result& m) const
{
    if (path.ends_with('/') || m.exact) {
        return false;
    }
    std::string with_slash(path);
    with_slash += '/';
    const match_result s = match(with_slash, escaped);
    return s.found && s.exact && patterns_[s.index].subtree;
}

route_decision router::route(const request_head& head) const
{
    route_decision d;
    if (head.target == "*") {
        d.what = head.method == "OPTIONS" ? route_decision::kind::options_star
                                          : route_decision::kind::bad_star;
        return d;
    }
    // The path is read as received where the request spelled it in a valid escaping other than
    // the default one: there "%2F" stays inside its segment, "%2e" is no dot segment, and a
    // cleaning redirect keeps the escapes as received. Any other path is read decoded: its
    // default escaping has the same "/" and "." and decodes segment by segment to the same text.
    const bool escaped = head.raw_path_escaped;
    const std::string_view path = escaped ? std::string_view(head.raw_path) : head.path;
    auto redirect = [&](std::string location) {
        d.what = route_decision::kind::redirect;
        d.location = std::move(location);
        return d;
    };
    // The trailing-slash redirect: the decoded path, cleaned, with "/" appended, escaped anew.
    auto slash_redirect = [&] {
        return redirect(with_query(escape_path(clean_url_path(head.path) + "/"), head));
    };
    auto handler_of = [&](const match_result& m) {
        if (!m.found) {
            d.what = route_decision::kind::not_found;
            return d;
        }
        d.what = route_decision::kind::handler;
        d.index = m.index;
        return d;
    };

    if (head.method == "CONNECT") {
        // A tunnel's target is not a file path: it is matched as received, never cleaned.
        if (path.empty()) {
            return redirect("/");
        }
        const match_result m = match(path, escaped);
        return wants_trailing_slash(path, escaped, m) ? slash_redirect() : handler_of(m);
    }

    if (is_clean_url_path(path)) {
        const match_result m = match(path, escaped);
        return wants_trailing_slash(path, escaped, m) ? slash_redirect() : handler_of(m);
    }
    std::string cleaned = clean_url_path(path);
    const match_result m = match(cleaned, escaped);
    if (wants_trailing_slash(cleaned, escaped, m)) {
        return slash_redirect();
    }
    return redirect(with_query(escaped ? std::move(cleaned) : escape_path(cleaned), head));
}

} // namespace web::http
