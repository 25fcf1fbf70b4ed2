// Metadata items and their udta/meta/ilst serialization.
#include <algorithm>
#include <new>

#include "mp4/box_scope.hpp"
#include "mp4/m4a_writer.hpp"

namespace {

constexpr uint32_t ITEM_COVER = box_type("covr");
constexpr uint32_t ITEM_LONG_TAG = box_type("----");
constexpr uint32_t DATA_TYPE_UTF8 = 1;
constexpr char LONG_TAG_MEAN[] = "com.apple.iTunes";

void m4a_write_data(m4a_writer& writer, uint32_t data_type, const std::vector<uint8_t>& value)
{
    box_scope box{writer, box_type("data")};
    writer.put_u24(0);                                          // reserved
    writer.put_u8(uint8_t(data_type));                          // type indicator
    writer.put_u32(0);                                          // locale
    writer.put_bytes(value.data(), uint32_t(value.size()));     // value
}

void m4a_write_mean(m4a_writer& writer)
{
    box_scope box{writer, box_type("mean")};
    writer.put_u32(0);                                          // version and flags
    writer.put_bytes(LONG_TAG_MEAN, sizeof LONG_TAG_MEAN - 1);  // without terminator
}

void m4a_write_name(m4a_writer& writer, const std::string& name)
{
    box_scope box{writer, box_type("name")};
    writer.put_u32(0);                                          // version and flags
    writer.put_bytes(name.data(), uint32_t(name.size()));       // without terminator
}

void m4a_write_item(m4a_writer& writer, const m4a_item& item)
{
    box_scope box{writer, item.code};
    if (item.code == ITEM_LONG_TAG) {
        m4a_write_mean(writer);
        m4a_write_name(writer, item.name);
        m4a_write_data(writer, DATA_TYPE_UTF8, item.value);
    } else {
        m4a_write_data(writer, item.data_type, item.value);
    }
}

// Covers go last. ffmpeg gives each cover a stream of its own and applies
// the items after it, iTunSMPB among them, to that stream, so a cover ahead
// of iTunSMPB would cost the audio its gapless values there.
void m4a_write_ilst(m4a_writer& writer)
{
    box_scope box{writer, box_type("ilst")};
    for (const m4a_item& item : writer.items)
        if (item.code != ITEM_COVER)
            m4a_write_item(writer, item);
    for (const m4a_item& item : writer.items)
        if (item.code == ITEM_COVER)
            m4a_write_item(writer, item);
}

void m4a_write_meta(m4a_writer& writer)
{
    box_scope box{writer, box_type("meta")};
    writer.put_u32(0);  // version and flags
    m4a_write_hdlr(writer, box_type("mdir"));
    m4a_write_ilst(writer);
}

}  // namespace

void m4a_write_udta(m4a_writer& writer)
{
    box_scope box{writer, box_type("udta")};
    m4a_write_meta(writer);
}

int m4a_writer::add_item(uint32_t code, uint32_t data_type, std::span<const uint8_t> value)
{
    if (value.empty())
        return 0;
    // Cover images may repeat; any other code has one item, kept in place.
    auto existing = items.end();
    if (code != ITEM_COVER)
        existing = std::find_if(items.begin(), items.end(),
                                [code](const m4a_item& i) { return i.code == code; });
    return store_item(existing, code, {}, data_type, value);
}

void m4a_writer::add_text_item(uint32_t code, std::string_view text)
{
    add_item(code, DATA_TYPE_UTF8,
             {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

int m4a_writer::add_long_tag(std::string_view name, std::string_view value)
{
    if (name.empty() || value.empty())
        return 0;
    auto existing = std::find_if(items.begin(), items.end(), [name](const m4a_item& i) {
        return i.code == ITEM_LONG_TAG && i.name == name;
    });
    return store_item(existing, ITEM_LONG_TAG, name, DATA_TYPE_UTF8,
                      {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

int m4a_writer::store_item(std::vector<m4a_item>::iterator item, uint32_t code,
                           std::string_view name, uint32_t data_type,
                           std::span<const uint8_t> value)
{
    bool appended = false;
    try {
        if (item == items.end()) {
            m4a_item added;
            added.code = code;
            added.name = name;
            items.push_back(std::move(added));
            appended = true;
            item = items.end() - 1;
        }
        item->value.assign(value.begin(), value.end());
        item->data_type = data_type;
    } catch (const std::bad_alloc&) {
        if (appended)  // no empty item left behind
            items.pop_back();
        error = M4A_ERR_NOMEM;
        return M4A_ERR_NOMEM;
    }
    return 0;
}
