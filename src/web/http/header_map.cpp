#include "web/http/header_map.hpp"

#include "web/http/chars.hpp"

#include <algorithm>
#include <utility>

namespace web::http {

bool equal_names(std::string_view a, std::string_view b) noexcept
{
    return chars::equal_fold(a, b);
}

std::optional<std::string_view> header_map::get(std::string_view name) const noexcept
{
    for (const auto& f : fields_) {
        if (equal_names(f.name, name)) {
            return std::string_view(f.value);
        }
    }
    return std::nullopt;
}

std::string_view header_map::value(std::string_view name) const noexcept
{
    return get(name).value_or(std::string_view());
}

std::vector<std::string_view> header_map::get_all(std::string_view name) const
{
    std::vector<std::string_view> out;
    for (const auto& f : fields_) {
        if (equal_names(f.name, name)) {
            out.emplace_back(f.value);
        }
    }
    return out;
}

bool header_map::contains(std::string_view name) const noexcept
{
    return get(name).has_value();
}

bool header_map::has_token(std::string_view name, std::string_view token) const noexcept
{
    return std::any_of(fields_.begin(), fields_.end(), [&](const header_field& f) {
        return equal_names(f.name, name) && http::has_token(f.value, token);
    });
}

header_field* header_map::only_first(std::string_view name)
{
    auto it = std::find_if(fields_.begin(), fields_.end(),
                           [&](const header_field& f) { return equal_names(f.name, name); });
    if (it == fields_.end()) {
        return nullptr;
    }
    fields_.erase(std::remove_if(std::next(it), fields_.end(),
                                 [&](const header_field& f) { return equal_names(f.name, name); }),
                  fields_.end());
    return &*it;
}

void header_map::set(std::string_view name, std::string_view value)
{
    if (header_field* kept = only_first(name)) {
        kept->value.assign(value);
        return;
    }
    append({std::string(name), std::string(value)});
}

void header_map::put(header_field field)
{
    if (header_field* kept = only_first(field.name)) {
        kept->value = std::move(field.value);
        return;
    }
    append(std::move(field));
}

void header_map::merge(header_map&& from)
{
    if (fields_.empty()) {
        // Nothing to replace: the fields change hands whole (and so do the lists' rooms).
        fields_.swap(from.fields_);
        from.fields_.clear();
        return;
    }
    for (auto& field : from.fields_) {
        put(std::move(field));
    }
    from.fields_.clear();
}

void header_map::add(std::string_view name, std::string_view value)
{
    append({std::string(name), std::string(value)});
}

void header_map::append(header_field field)
{
    if (fields_.capacity() == 0) {
        // Room for the fields of a usual head at once, rather than growing by one, two and four.
        fields_.reserve(first_room);
    }
    fields_.push_back(std::move(field));
}

void header_map::erase(std::string_view name)
{
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const header_field& f) { return equal_names(f.name, name); }),
                  fields_.end());
}

bool has_token(std::string_view value, std::string_view token) noexcept
{
    while (!value.empty()) {
        auto comma = value.find(',');
        auto piece = chars::trim(value.substr(0, comma));
        if (equal_names(piece, token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        value.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace web::http
