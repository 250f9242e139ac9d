#include "web/http/router.hpp"

#include "web/http/clean_path.hpp"
#include "web/http/escape.hpp"

#include <algorithm>
#include <stdexcept>

namespace web::http {

namespace {

// The segments of an escaped path after its leading "/": "/" is one empty segment, "/a/" is
// "a" and "". Escapes are decoded one segment at a time, on demand, so that "%2F" stays inside
// its segment.
class path_segments {
public:
    explicit path_segments(std::string_view path) : path_(path)
    {
        count_ = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
    }

    [[nodiscard]] std::size_t size() const noexcept { return count_; }

    // True when segment `i` (decoded where it decodes) equals `literal`.
    [[nodiscard]] bool equals(std::size_t i, std::string_view literal)
    {
        std::string_view raw = raw_segment(i);
        if (raw.find('%') == std::string_view::npos) {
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
    patterns_.push_back(std::move(p));
    return patterns_.size() - 1;
}

router::match_result router::match(std::string_view path) const
{
    match_result best;
    if (path.empty() || path.front() != '/') {
        return best;
    }
    path_segments segs(path);
    std::size_t best_depth = 0;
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

bool router::exact_subtree_match(std::string_view path) const
{
    match_result m = match(path);
    return m.found && m.exact && patterns_[m.index].subtree;
}

route_decision router::route(const request_head& head) const
{
    route_decision d;
    if (head.target == "*") {
        d.what = head.method == "OPTIONS" ? route_decision::kind::options_star
                                          : route_decision::kind::bad_star;
        return d;
    }
    const std::string ep = escaped_path(head);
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
        if (ep.empty()) {
            return redirect("/");
        }
        match_result m = match(ep);
        if (!ep.ends_with('/') && !m.exact && exact_subtree_match(ep + "/")) {
            return slash_redirect();
        }
        return handler_of(m);
    }

    std::string cp = clean_url_path(ep);
    match_result m = match(cp);
    if (!cp.ends_with('/') && !m.exact && exact_subtree_match(cp + "/")) {
        return slash_redirect();
    }
    if (cp != ep) {
        return redirect(with_query(std::move(cp), head));
    }
    return handler_of(m);
}

} // namespace web::http
