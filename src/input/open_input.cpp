/*
 * Opens the input file and builds the chain of stages that turns it into 16-bit frames.
 * open_input() picks an opener by the settings or by the file's first byte; the opener puts a byte
 * stream over the file, sets up the container source and routes its tags where it has any, and
 * build_chain() stacks the conversion stages on top. Failures are printed where they are found and
 * travel up as null pointers, so a result without a chain means that the message is already out.
 */
#include "input/open_input.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/console.hpp"
#include "input/aiff_source.hpp"
#include "input/caf_source.hpp"
#include "input/extrapolater.hpp"
#include "input/flac_source.hpp"
#include "input/raw_format.hpp"
#include "input/sample_conversion.hpp"
#include "input/soft_clipper.hpp"
#include "input/wave_source.hpp"

namespace {

// The unpacker's frames are 4 bytes per channel and the frame size is held
// in 8 bits, so wider inputs cannot pass through the chain.
constexpr unsigned MAX_CHAIN_CHANNELS = 255 / 4;

void print_plain(const char* message)
{
    std::fputs(message, stderr);
}

// The byte stream over the input file: seekable only when it is a disk file.
std::unique_ptr<byte_source> make_stream(FILE* file)
{
    return std::make_unique<file_byte_source>(file, is_disk_file(file));
}

std::unique_ptr<sample_source> open_raw(const input_settings& settings, FILE* file)
{
    // Zeroed so that the frame size below is defined even when the spec does not parse. Bits round
    // up to whole bytes: S20L gives (20 + 7) / 8 = 3 bytes, or 6 per stereo frame. F64L passes
    // with 31 channels, at 248 bytes, and is refused with 32, at 256.
    sample_format format{};
    const char* spec = settings.raw_format ? settings.raw_format->c_str() : "S16L";
    bool valid = parse_raw_format(spec, format);
    uint64_t frame_bytes = uint64_t{(format.bits_per_channel + 7u) / 8u} * settings.raw_channels;
    // Zero channels or rate would reach the encoder library, which cannot
    // take them; counts beyond the 8-bit fields would wrap.
    if (!valid || settings.raw_channels == 0 || settings.raw_channels > MAX_CHAIN_CHANNELS ||
        settings.raw_rate == 0 || frame_bytes > 255) {
        print_plain("ERROR: invalid raw-format spec\n");
        return nullptr;
    }
    format.sample_rate = settings.raw_rate;
    format.channels_per_frame = static_cast<uint8_t>(settings.raw_channels);
    format.bytes_per_frame = static_cast<uint8_t>(frame_bytes);
    format.channel_mask = 0;

    std::unique_ptr<wave_source> source;
    try {
        source = std::make_unique<wave_source>(make_stream(file), format);
    } catch (const std::bad_alloc&) {
        print_plain("ERROR: failed to open raw input\n");
        return nullptr;
    }
    source->set_raw_length();
    return source;
}

std::unique_ptr<sample_source> open_wave(const input_settings& settings, FILE* file)
{
    std::unique_ptr<wave_source> source;
    try {
        source = std::make_unique<wave_source>(make_stream(file), settings.ignore_length);
    } catch (const std::bad_alloc&) {
        print_plain("ERROR: broken / unsupported input file\n");
        return nullptr;
    }
    uint64_t data_length = 0;
    // The channel count means something only once the header is parsed, and || guarantees that
    // order.
    if (source->parse_wave_header(data_length) < 0 ||
        source->format().channels_per_frame > MAX_CHAIN_CHANNELS) {
        print_plain("ERROR: broken / unsupported input file\n");
        return nullptr;
    }
    source->set_length(data_length);
    return source;
}

// Tags the container finds go through the mapper into the settings' list.
void route_file_tags(const input_settings& settings)
{
    // The sink holds the bare list pointer, so the list must outlive the last tag put through the
    // mapper. Unless both are given, the sink is left as it was.
    if (settings.tag_mapper && settings.file_tags)
        settings.tag_mapper->sink = [list = settings.file_tags](const tag_entry& entry) {
            list->append(entry);
        };
}

std::unique_ptr<sample_source> open_aiff(const input_settings& settings, FILE* file)
{
    route_file_tags(settings);
    // Without a list no sink was set above, so the parser gets no mapper either. The routing comes
    // before the parsing because tags are found while the header is read.
    tag_mapper* mapper = settings.file_tags ? settings.tag_mapper : nullptr;
    std::unique_ptr<aiff_source> source;
    try {
        source = std::make_unique<aiff_source>(make_stream(file), settings.ignore_length, mapper);
    } catch (const std::bad_alloc&) {
        print_plain("ERROR: broken / unsupported input file\n");
        return nullptr;
    }
    if (source->parse_aiff_header() < 0) {
        print_plain("ERROR: broken / unsupported input file\n");
        return nullptr;
    }
    return source;
}

std::unique_ptr<sample_source> open_flac(const input_settings& settings, FILE* file)
{
    std::unique_ptr<flac_source> source;
    try {
        source = std::make_unique<flac_source>(make_stream(file), settings.name);
    } catch (const std::bad_alloc&) {
        print_plain("ERROR: broken / unsupported input file\n");
        return nullptr;
    }
    // setup_failed adds no message here, since open() has already printed the reason.
    switch (source->open()) {
    case flac_source::open_result::ok:
        break;
    case flac_source::open_result::refused:
        print_plain("ERROR: broken / unsupported input file\n");
        return nullptr;
    case flac_source::open_result::setup_failed:
        return nullptr;
    }
    // Here the routing can wait until after the parsing: open() only collects the comments and the
    // picture, and route_tags() sends them on.
    route_file_tags(settings);
    source->route_tags(settings.tag_mapper, settings.file_tags);
    return source;
}

std::unique_ptr<sample_source> open_caf(const input_settings& settings, FILE* file)
{
    route_file_tags(settings);
    caf_tag_callback on_tag;
    // The callback stays empty when there is no mapper. It copies the mapper's pointer rather than
    // referring to the settings, so it depends on the mapper alone staying alive.
    if (settings.tag_mapper)
        on_tag = [mapper = settings.tag_mapper](const char* key, const char* value, int64_t length) {
            tag_mapper_put(*mapper, key, value, length);
        };
    std::unique_ptr<caf_source> source;
    try {
        source = std::make_unique<caf_source>(make_stream(file), std::move(on_tag));
    } catch (const std::bad_alloc&) {
        print_plain("ERROR: broken / unsupported input file\n");
        return nullptr;
    }
    int64_t data_length = 0;
    if (source->parse_caf_header(data_length) < 0) {
        print_plain("ERROR: broken / unsupported input file\n");
        return nullptr;
    }
    source->set_length(data_length);
    return source;
}

// Container, unpacker, soft clipper for float, narrower, extrapolater.
std::unique_ptr<sample_source> build_chain(std::unique_ptr<sample_source> container)
{
    // Each stage takes over the one below it, so the pointer returned owns the whole chain.
    try {
        std::unique_ptr<sample_source> top = std::make_unique<sample_unpacker>(std::move(container));
        // This asks for the unpacker's format, not the container's, whose type may also carry
        // PCM_BIG_ENDIAN and would then not compare equal. The clipper has to come before the
        // narrower, while the samples are still float.
        if (top->format().sample_type == PCM_FLOAT)
            top = std::make_unique<soft_clipper>(std::move(top));
        top = std::make_unique<sample_narrower>(std::move(top));
        return std::make_unique<extrapolater>(std::move(top));
    } catch (const std::bad_alloc&) {
        // The stages built so far are released with top. Say why the run
        // ends rather than stopping without a word.
        print_plain("ERROR: out of memory\n");
        return nullptr;
    }
}

} // namespace

// Sets the sample type and bit depth, and only on success; the other fields are left for the
// caller to fill in.
bool parse_raw_format(const char* text, sample_format& format)
{
    char kind = 0, order = 0;
    unsigned bits = 0;
    // The count of matched items tells what was left out: "F32" matches two and defaults to
    // little-endian, while "S" matches one and is refused.
    int items = std::sscanf(text, "%c%u%c", &kind, &bits, &order);
    if (items < 2)
        return false;
    if (items == 2)
        order = 'L';
    uint32_t type = 0;
    switch (kind) {
    case 'S': case 's': type = PCM_SINT; break;
    case 'U': case 'u': type = PCM_UINT; break;
    case 'F': case 'f': type = PCM_FLOAT; break;
    default: return false;
    }
    switch (order) {
    case 'L': case 'l': break;
    case 'B': case 'b': type |= PCM_BIG_ENDIAN; break;
    default: return false;
    }
    // Floats must have 32 or 64 bits and integers 8 to 32, so F16 and S64 are refused. These
    // limits also make the depth fit its 8-bit field.
    if (type & PCM_FLOAT ? bits != 32 && bits != 64 : bits < 8 || bits > 32)
        return false;
    format.sample_type = type;
    format.bits_per_channel = static_cast<uint8_t>(bits);
    return true;
}

opened_input open_input(const input_settings& settings)
{
    opened_input input;
    const char* name = settings.name.c_str();
    // The handle goes into the result at once, so the failing paths below return it as well.
    input.file = open_file_utf8(name, "rb");
    if (!input.file) {
        console_printf(stderr, "ERROR: %s: %s\n", name, std::strerror(errno));
        return input;
    }
    FILE* file = input.file;

    std::unique_ptr<sample_source> container;
    if (settings.is_raw) {
        container = open_raw(settings, file);
    } else {
        // Looks at one byte and pushes it back, which also works on a pipe, where seeking back
        // would not. One byte is all the pushback that C guarantees. Raw input is not probed,
        // since it has no signature to look for.
        int first = std::getc(file);
        if (first != EOF) {
            std::ungetc(first, file);
        } else if (std::ferror(file)) {
            // A directory, a closed descriptor, an I/O error: say so rather
            // than blame the format.
            console_printf(stderr, "ERROR: %s: %s\n", name, std::strerror(errno));
            return input;
        }
        // The first byte tells the container apart.
        switch (first) {
        case 'R':
            container = open_wave(settings, file);
            break;
        case 'F':
            container = open_aiff(settings, file);
            break;
        case 'c':
            container = open_caf(settings, file);
            break;
        case 'f':
            container = open_flac(settings, file);
            break;
        // An empty file ends here too, as EOF matches none of the letters.
        default:
            print_plain("ERROR: unsupported input file\n");
            return input;
        }
    }
    if (container)
        input.chain = build_chain(std::move(container));
    return input;
}
