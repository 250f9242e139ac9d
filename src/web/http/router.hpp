#pragma once

// The route table: URL path patterns of three kinds, matched on percent-decoded segments.
//
//   exact route     "/crear"     only a path with exactly these segments
//   subtree route   "/uploads/"  the pattern's own path and every path below it
//   catch-all route "/"          every path
//
// Matching cleans the path first and answers with a redirect where the path needs cleaning or
// lacks the trailing "/" of a subtree route.

#include "web/http/request_head.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace web::http {

/// What the route table does with a request.
struct route_decision {
    enum class kind {
        handler,      // call the handler at `index`
        redirect,     // 301 to `location`
        options_star, // OPTIONS *: 200, Content-Length 0, answered by the server
        bad_star,     // any other method with target "*": 400, empty body
        not_found,    // no pattern matches (only for a table without the catch-all "/")
    };
    kind what = kind::handler;
    std::size_t index = 0; // position of the matched pattern in registration order
    std::string location;  // redirect target, query included
};

/// Patterns in registration order; read-only once serving begins.
class router {
public:
    /// Adds a pattern ("/", "/name", "/name/"); returns its index.
    std::size_t add(std::string_view pattern);

    /// Decides what to do with a request whose head has been read.
    [[nodiscard]] route_decision route(const request_head& head) const;

private:
    struct match_result {
        bool found = false;
        std::size_t index = 0;
        bool exact = false; // the path is the pattern's own path, nothing below it
    };

    // Matches `path`, whose segments are decoded one at a time when it is `escaped`.
    [[nodiscard]] match_result match(std::string_view path, bool escaped) const;

    // True when `path`, matched as `m`, lacks only a trailing "/" to be the very path of a
    // subtree route.
    [[nodiscard]] bool wants_trailing_slash(std::string_view path, bool escaped,
                                            const match_result& m) const;

    struct pattern {
        std::vector<std::string> segments; // literal segments
        bool subtree = false;              // ends in "/"
        std::string text;                  // its segments as a path: "/", "/name", "/name/"
    };

    std::vector<pattern> patterns_;
};

} // namespace web::http
