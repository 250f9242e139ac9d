#pragma once

// URL query strings and application/x-www-form-urlencoded bodies:
//
//   query = piece *( "&" piece )      piece = name [ "=" value ]
//
// "+" stands for a space and "%" HEXDIG HEXDIG for a byte, in names and values alike.

#include "web/form/form_error.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace web::form {

/// Field values by name, each name's values in the order they came.
using form_values = std::map<std::string, std::vector<std::string>, std::less<>>;

/// The longest URL-encoded body that is read: 10 MiB.
inline constexpr std::size_t max_urlencoded_body = std::size_t{10} * 1024 * 1024;

/// Adds the fields of `query` to `out`. Empty pieces are skipped; a piece holding ";" or a
/// malformed escape is dropped and the first such error returned, the other pieces still count;
/// a piece without "=" has an empty value.
form_error parse_query(std::string_view query, form_values& out);

/// The first value of `name` in `values`, or nothing.
[[nodiscard]] const std::string* first_value(const form_values& values, std::string_view name);

} // namespace web::form
