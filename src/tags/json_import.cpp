#include "tags/json_import.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/console.hpp"
#include "tags/tag_mapper.hpp"
#include "tags/write_tag.hpp"

namespace {

using json = nlohmann::ordered_json;

// Containers nested deeper than this make the document unparsable. The
// library parses without recursion, but copying a tree recurses once per
// level (its ordered objects copy their members when they grow): an 8 MiB
// stack overflows somewhere between 40000 and 70000 levels, under
// AddressSanitizer between 5000 and 10000. Tag documents are a few levels
// deep (ffprobe's output: three), so a thousand is generous and still far
// from the stack's end.
constexpr int JSON_MAX_DEPTH = 1000;

// Parses the text, refusing it (a discarded value) when containers nest
// deeper than JSON_MAX_DEPTH. Deeper containers are discarded as they start,
// so no deep tree is ever built.
json parse_bounded(const std::string& text)
{
    bool too_deep = false;
    auto bound_depth = [&too_deep](int depth, json::parse_event_t event, json&) {
        const bool opens = event == json::parse_event_t::object_start ||
                           event == json::parse_event_t::array_start;
        // depth counts the containers around the one that opens.
        if (opens && depth >= JSON_MAX_DEPTH) {
            too_deep = true;
            return false;
        }
        return true;
    };
    json root = json::parse(text, bound_depth, /*allow_exceptions=*/false);
    if (too_deep)
        return json(json::value_t::discarded);
    return root;
}

// Follows a dotted path one '.'-separated name at a time; every step must
// land on an object member.
const json* find_dotted(const json& object, std::string_view path)
{
    const json* current = &object;
    for (;;) {
        std::size_t dot = path.find('.');
        std::string name(path.substr(0, dot));
        if (!current->is_object())
            return nullptr;
        auto member = current->find(name);
        if (member == current->end())
            return nullptr;
        current = &*member;
        if (dot == std::string_view::npos)
            return current;
        path.remove_prefix(dot + 1);
    }
}

// A member's value as tag text; null, objects and arrays carry no tag.
std::optional<std::string> member_text(const json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return std::string(1, value.get<bool>() ? '1' : '0');
    if (value.is_number()) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.15g", value.get<double>());
        return std::string(buffer);
    }
    return std::nullopt;
}

} // namespace

void import_json_tags(m4a_writer& writer, std::string_view argument)
{
    std::size_t question = argument.find('?');
    std::string filename(argument.substr(0, question));
    bool has_path = question != std::string_view::npos;
    std::string path = has_path ? std::string(argument.substr(question + 1)) : std::string();

    std::optional<std::string> text = read_whole_file(filename.c_str());
    if (!text)
        return;
    json root = parse_bounded(*text);
    // Only an object or an array counts as a document.
    if (root.is_discarded() || !(root.is_object() || root.is_array())) {
        console_printf(stderr, "WARNING: failed to parse JSON\n");
        return;
    }

    const json* tags = root.is_object() ? &root : nullptr;
    if (has_path) {
        tags = tags ? find_dotted(*tags, path) : nullptr;
        if (!tags || !tags->is_object()) {
            console_printf(stderr, "WARNING: %s not found in JSON\n", path.c_str());
            return;
        }
    }
    if (!tags)
        return;

    tag_mapper mapper;
    mapper.sink = [&writer](const tag_entry& entry) { write_tag(writer, entry); };
    for (const auto& [name, value] : tags->items()) {
        if (std::optional<std::string> text = member_text(value))
            tag_mapper_put(mapper, name.c_str(), text->c_str(), -1);
    }
    tag_mapper_put(mapper, nullptr, nullptr, 0);
}
