#include "web/http/header_map.hpp"

#include "web/http/chars.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

namespace web::http {

namespace {

// Lists of destroyed maps kept for the next maps made on the same thread; each event loop runs on
// a thread of its own. Only small lists are kept, and only the short strings in them: a longer
// one (a long value of some request) is freed when its list is put aside.
constexpr std::size_t spare_lists = 8;
constexpr std::size_t spare_slots = 16;
constexpr std::size_t spare_string_room = 128;

// Set once the thread's spare lists are gone (the thread is ending): a map destroyed later frees
// its list.
thread_local bool spares_gone = false;

struct spare_list_stack {
    spare_list_stack() = default;
    spare_list_stack(const spare_list_stack&) = delete;
    spare_list_stack& operator=(const spare_list_stack&) = delete;
    spare_list_stack(spare_list_stack&&) = delete;
    spare_list_stack& operator=(spare_list_stack&&) = delete;

    ~spare_list_stack() { spares_gone = true; }

    std::array<std::vector<header_field>, spare_lists> lists;
    std::size_t count = 0;
};

thread_local spare_list_stack spares;

std::vector<header_field> take_spare() noexcept
{
    if (spares_gone || spares.count == 0) {
        return {};
    }
    return std::move(spares.lists.at(--spares.count));
}

void give_back(std::vector<header_field>& list) noexcept
{
    if (list.capacity() == 0 || list.capacity() > spare_slots || spares_gone ||
        spares.count == spares.lists.size()) {
        return;
    }
    for (auto& f : list) {
        if (f.name.capacity() > spare_string_room) {
            f.name = std::string();
        }
        if (f.value.capacity() > spare_string_room) {
            f.value = std::string();
        }
    }
    spares.lists.at(spares.count++) = std::move(list);
}

// Puts `text` in place of what `to` held, in the room `to` has where it fits. (Appending to the
// emptied string does less than assign(), which allows for `text` lying within `to`; so does this.)
void put_text(std::string& to, std::string_view text)
{
    const std::less<> before;
    if (!before(text.data(), to.data()) && before(text.data(), to.data() + to.size())) {
        to.assign(text);
        return;
    }
    to.clear();
    to.append(text);
}

auto named(std::string_view name)
{
    return [name](const header_field& f) { return equal_names(f.name, name); };
}

} // namespace

bool equal_names(std::string_view a, std::string_view b) noexcept
{
    return chars::equal_fold(a, b);
}

header_map::~header_map()
{
    give_back(slots_);
}

header_map::header_map(const header_map& other)
    : slots_(other.fields().begin(), other.fields().end()), size_(other.size_)
{
}

header_map& header_map::operator=(const header_map& other)
{
    if (this != &other) {
        size_ = 0;
        for (const auto& f : other.fields()) {
            add(f.name, f.value);
        }
    }
    return *this;
}

header_map::header_map(header_map&& other) noexcept
    : slots_(std::move(other.slots_)), size_(std::exchange(other.size_, 0))
{
}

header_map& header_map::operator=(header_map&& other) noexcept
{
    if (this != &other) {
        // The other map keeps this one's slots for its next fields.
        slots_.swap(other.slots_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::optional<std::string_view> header_map::get(std::string_view name) const noexcept
{
    for (const auto& f : fields()) {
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
    for (const auto& f : fields()) {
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
    return std::ranges::any_of(fields(), [&](const header_field& f) {
        return equal_names(f.name, name) && http::has_token(f.value, token);
    });
}

std::size_t header_map::remove(std::span<header_field> from, std::string_view name)
{
    // The fields left out move behind those kept, where their strings serve later fields.
    const auto end = std::remove_if(from.begin(), from.end(), named(name));
    return static_cast<std::size_t>(end - held().begin());
}

header_field* header_map::only_first(std::string_view name)
{
    const auto fields = held();
    const auto it = std::ranges::find_if(fields, named(name));
    if (it == fields.end()) {
        return nullptr;
    }
    size_ = remove(fields.subspan(static_cast<std::size_t>(it - fields.begin()) + 1), name);
    return &*it;
}

void header_map::take_list()
{
    slots_ = take_spare();
    if (slots_.capacity() == 0) {
        // Room for the fields of a usual head at once, rather than growing by one, two and four.
        slots_.reserve(first_room);
    }
}

void header_map::set(std::string_view name, std::string_view value)
{
    if (header_field* kept = only_first(name)) {
        put_text(kept->value, value);
        return;
    }
    add(name, value);
}

void header_map::put(header_field field)
{
    if (header_field* kept = only_first(field.name)) {
        kept->value = std::move(field.value);
        return;
    }
    if (slots_.capacity() == 0) {
        take_list();
    }
    if (size_ < slots_.size()) {
        slots_[size_] = std::move(field);
    } else {
        slots_.push_back(std::move(field));
    }
    ++size_;
}

void header_map::merge(header_map&& from)
{
    if (size_ == 0) {
        // Nothing to replace: the fields change hands whole (and so do the lists' slots).
        slots_.swap(from.slots_);
        size_ = std::exchange(from.size_, 0);
        return;
    }
    for (auto& field : from.held()) {
        put(std::move(field));
    }
    from.size_ = 0;
}

void header_map::add(std::string_view name, std::string_view value)
{
    if (slots_.capacity() == 0) {
        take_list(); // a map without a list has no field that `name` or `value` may view
    }
    if (size_ < slots_.size()) {
        header_field& slot = slots_[size_];
        put_text(slot.name, name);
        put_text(slot.value, value);
    } else {
        // Copied before the list grows: `name` or `value` may view one of its fields.
        slots_.push_back({std::string(name), std::string(value)});
    }
    ++size_;
}

void header_map::erase(std::string_view name)
{
    size_ = remove(held(), name);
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
