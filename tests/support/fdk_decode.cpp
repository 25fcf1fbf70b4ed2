/*
 * Encoded AAC is turned back into PCM through the FDK decoder, and M4A files are taken apart so
 * tests can check their boxes and tables. Raw streams go to fdk_decode_bytes, which keeps the
 * decoder's buffer filled. M4A files pass through m4a_parser, which first walks the boxes and then
 * uses the collected tables to cut out access units; those are decoded one at a time after the
 * AudioSpecificConfig is set. Both routes gather samples, stream properties and errors through
 * decode_one and finish in conclude.
 */
#include "fdk_decode.hpp"

#include <cstdio>
#include <memory>

namespace test_support {

namespace {

// Large enough for 8 channels of a 2048-sample SBR or ELD frame.
constexpr size_t OUTPUT_BUFFER_SAMPLES = 2048 * 2 * 8;

// Lets decoder_ptr close the handle on every return path of the decode functions.
struct decoder_closer {
    void operator()(HANDLE_AACDECODER h) const { aacDecoder_Close(h); }
};
using decoder_ptr = std::unique_ptr<AAC_DECODER_INSTANCE, decoder_closer>;

decoder_ptr open_decoder(TRANSPORT_TYPE transport)
{
    // A failed open yields an empty pointer, which callers must test before use.
    decoder_ptr decoder(aacDecoder_Open(transport, 1));
    // The limiter would reshape loud passages and delay the output.
    if (decoder)
        aacDecoder_SetParam(decoder.get(), AAC_PCM_LIMITER_ENABLE, 0);
    return decoder;
}

// Counts each error but keeps only the first text, since later errors often follow from the first.
void note_error(fdk_decoded& result, AAC_DECODER_ERROR err)
{
    ++result.error_frames;
    if (result.error.empty()) {
        char text[64];
        std::snprintf(text, sizeof text, "decoder error 0x%x", static_cast<unsigned>(err));
        result.error = text;
    }
}

// Decodes one frame if the decoder holds one.
AAC_DECODER_ERROR decode_one(HANDLE_AACDECODER decoder, fdk_decoded& result, std::vector<INT_PCM>& buffer)
{
    AAC_DECODER_ERROR err = aacDecoder_DecodeFrame(decoder, buffer.data(), static_cast<INT>(buffer.size()), 0);
    // Running out of input is the normal end of a decode loop, so it is returned without being
    // counted as an error.
    if (err == AAC_DEC_NOT_ENOUGH_BITS)
        return err;
    if (err != AAC_DEC_OK) {
        note_error(result, err);
        // Some errors still come with usable output. Those are counted, yet their samples are kept
        // so that the audio stays aligned in time.
        if (!IS_OUTPUT_VALID(err))
            return err;
    }
    CStreamInfo* info = aacDecoder_GetStreamInfo(decoder);
    if (!info || info->numChannels <= 0 || info->frameSize <= 0)
        return err;
    // The first frame with output fixes the channel count and rate for the whole result.
    if (result.audio.channels == 0) {
        result.audio.channels = info->numChannels;
        result.audio.rate = info->sampleRate;
    }
    // A frame in another format is counted as an error and its samples are dropped, because
    // samples holds a single interleaved layout that one rate and channel count must describe.
    if (info->numChannels != result.audio.channels || info->sampleRate != result.audio.rate) {
        if (result.error.empty())
            result.error = "output format changed within the stream";
        ++result.error_frames;
        return err;
    }
    // frameSize is per channel: 1024 in stereo means 2048 values taken from the front of the
    // buffer.
    result.audio.samples.insert(result.audio.samples.end(), buffer.begin(),
                                buffer.begin() + info->frameSize * info->numChannels);
    ++result.access_units;
    // These properties are overwritten with every frame, so the result reports those of the last
    // one decoded.
    result.aot = info->aot;
    result.ext_aot = info->extAot;
    result.core_sample_rate = info->aacSampleRate;
    result.frame_size = info->frameSize;
    result.core_frame_size = info->aacSamplesPerFrame;
    result.channel_config = info->channelConfig;
    result.output_delay = static_cast<int>(info->outputDelay);
    return err;
}

bool configure(HANDLE_AACDECODER decoder, std::span<const uint8_t> config, fdk_decoded& result)
{
    // ConfigRaw takes pointers to non-const data, so it is given a private copy of the
    // configuration.
    std::vector<uint8_t> copy(config.begin(), config.end());
    UCHAR* conf = copy.data();
    UINT conf_size = static_cast<UINT>(copy.size());
    AAC_DECODER_ERROR err = aacDecoder_ConfigRaw(decoder, &conf, &conf_size);
    if (err == AAC_DEC_OK)
        return true;
    note_error(result, err);
    // note_error has already filled in the error code, and this puts the failing step in front of
    // it.
    result.error = "aacDecoder_ConfigRaw refused the configuration: " + result.error;
    return false;
}

void conclude(fdk_decoded& result)
{
    // Success needs at least one decoded frame as well as no error frames, so input that yields
    // nothing does not pass.
    result.ok = result.access_units > 0 && result.error_frames == 0;
    if (result.access_units == 0 && result.error.empty())
        result.error = "no frame decoded";
}

// ---- MP4 structure --------------------------------------------------------

constexpr int MAX_BOX_DEPTH = 16;

// A bounded big-endian reader whose failure sticks: a read past the end clears ok_ for good and
// moves to the end. Callers can therefore read a run of fields and check ok once. pos_ stays at or
// below size_, so left cannot wrap around. The bytes are borrowed and must outlive the cursor.
class cursor {
public:
    cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t left() const { return size_ - pos_; }
    size_t pos() const { return pos_; }
    bool ok() const { return ok_; }
    const uint8_t* here() const { return data_ + pos_; }

    uint64_t be(int bytes)
    {
        if (left() < static_cast<size_t>(bytes)) {
            ok_ = false;
            pos_ = size_;
            return 0;
        }
        // The first byte ends up highest: 00 00 AC 44 gives 44100. A 64-bit result limits bytes to
        // 8.
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | data_[pos_++];
        return v;
    }
    uint32_t u32() { return static_cast<uint32_t>(be(4)); }
    uint16_t u16() { return static_cast<uint16_t>(be(2)); }
    uint8_t u8() { return static_cast<uint8_t>(be(1)); }
    std::string text(size_t n)
    {
        if (left() < n) {
            ok_ = false;
            n = left();
        }
        std::string s(reinterpret_cast<const char*>(here()), n);
        pos_ += n;
        return s;
    }
    void skip(size_t n)
    {
        if (left() < n) {
            ok_ = false;
            n = left();
        }
        pos_ += n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Fills the m4a_file it is given while walking the boxes. Both the bytes and the file are held by
// reference and must outlive the parser.
class m4a_parser {
public:
    m4a_parser(const std::vector<uint8_t>& bytes, m4a_file& file) : bytes_(bytes), file_(file) {}

    bool run(std::string& error)
    {
        walk(0, bytes_.size(), "", 0);
        // Access units are cut out only after the whole walk, because they need stsc, stsz and the
        // chunk offsets together, and those can come in any order.
        if (error_.empty())
            extract_access_units();
        error = error_;
        return error_.empty();
    }

private:
    void fail(std::string why)
    {
        // The first failure is kept, as later ones may be its consequences. A non-empty error_
        // also stops the loops in walk and item.
        if (error_.empty())
            error_ = std::move(why);
    }

    // The children of a container occupy [begin, end).
    void walk(size_t begin, size_t end, const std::string& parent, int depth)
    {
        // Bounds the recursion, so deeply nested boxes end in an error rather than exhausting the
        // stack.
        if (depth > MAX_BOX_DEPTH) {
            fail("boxes nested too deeply at " + parent);
            return;
        }
        size_t pos = begin;
        while (pos < end && error_.empty()) {
            if (end - pos < 8) {
                fail("truncated box header in " + (parent.empty() ? std::string("file") : parent));
                return;
            }
            cursor c(bytes_.data() + pos, end - pos);
            uint64_t size = c.u32();
            std::string type = c.text(4);
            // A size of 1 means that a 64-bit size follows the type, which makes the header 16
            // bytes instead of 8; c.pos() picks that up below. A size of 0 stretches the box to
            // the end of its container.
            if (size == 1) {
                size = c.be(8);
                if (!c.ok()) {
                    fail("truncated large size of " + type);
                    return;
                }
            } else if (size == 0) {
                size = end - pos;
            }
            size_t header = c.pos();
            // A size below the header length would stall or reverse the loop, and the payload
            // would start after its end. Comparing with end - pos avoids the overflow that pos +
            // size could have with a 64-bit size.
            if (size < header || size > end - pos) {
                fail("box " + type + " at " + std::to_string(pos) + " has size " + std::to_string(size) +
                     " beyond its container");
                return;
            }
            std::string path = parent.empty() ? type : parent + "/" + type;
            // A box is recorded before its contents are parsed, so parents precede their children
            // and siblings keep file order.
            file_.boxes.push_back({path, pos, size});
            box(type, path, pos + header, pos + size, depth);
            pos += size;
        }
    }

    void box(const std::string& type, const std::string& path, size_t begin, size_t end, int depth)
    {
        // The cursor covers this payload alone, so a field read cannot run into the next box.
        cursor c(bytes_.data() + begin, end - begin);
        if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" ||
            type == "udta" || type == "edts" || type == "dinf" || type == "ilst") {
            walk(begin, end, path, depth + 1);
        } else if (type == "meta") {
            c.skip(4);  // version and flags
            // The children start after the four bytes of version and flags. If the payload is
            // shorter than that, the walk has nothing to visit and the failed skip is reported
            // below.
            walk(begin + 4, end, path, depth + 1);
        } else if (path.ends_with("ilst/" + type)) {
            // Item types are free-form keys, so an item is recognised by its parent ilst and not
            // by its own name.
            item(type, path, begin, end, depth);
        } else if (type == "mvhd") {
            int version = c.u8();
            c.skip(3);
            // Skips two time stamps, which take 8 bytes each in version 1 and 4 each otherwise.
            // The duration below varies in the same way, while the timescale stays at 4.
            c.skip(version == 1 ? 16 : 8);
            file_.movie_timescale = c.u32();
            file_.movie_duration = c.be(version == 1 ? 8 : 4);
        } else if (type == "tkhd") {
            int version = c.u8();
            c.skip(3);
            c.skip(version == 1 ? 16 : 8);
            c.skip(8);  // track id, reserved
            file_.track_duration = c.be(version == 1 ? 8 : 4);
        } else if (type == "mdhd") {
            int version = c.u8();
            c.skip(3);
            c.skip(version == 1 ? 16 : 8);
            file_.timescale = c.u32();
            file_.media_duration = c.be(version == 1 ? 8 : 4);
        } else if (type == "hdlr" && path == "moov/trak/mdia/hdlr") {
            // The full path is tested because a hdlr box can also occur under meta, and that one
            // must not replace the handler of the track.
            c.skip(8);  // version, flags, pre-defined
            file_.handler = c.text(4);
        } else if (type == "elst") {
            int version = c.u8();
            c.skip(3);
            uint32_t count = c.u32();
            for (uint32_t i = 0; i < count && c.ok(); ++i) {
                edit_entry e{};
                e.segment_duration = c.be(version == 1 ? 8 : 4);
                // The 32-bit form is sign-extended: FFFFFFFF becomes -1, the mark of an empty
                // edit, and not 4294967295.
                e.media_time = version == 1 ? static_cast<int64_t>(c.be(8)) : static_cast<int32_t>(c.u32());
                e.media_rate = c.u32();
                if (c.ok())
                    file_.edits.push_back(e);
            }
        } else if (type == "stsd") {
            c.skip(4);
            uint32_t count = c.u32();
            // Requires the 8-byte box header and the 28 fixed bytes of an audio sample entry, 36
            // in all, before any of them are read. Only the first entry is parsed.
            if (count < 1 || c.left() < 8 + 28) {
                fail("stsd without a sample entry");
                return;
            }
            size_t entry = begin + c.pos();
            cursor e(bytes_.data() + entry, end - entry);
            uint32_t entry_size = e.u32();
            std::string format = e.text(4);
            if (entry_size < 36 || entry_size > end - entry) {
                fail("sample entry " + format + " has a bad size");
                return;
            }
            file_.boxes.push_back({path + "/" + format, entry, entry_size});
            e.skip(6 + 2 + 8);  // reserved, data reference index, version/revision/vendor
            file_.entry_channels = e.u16();
            e.skip(2 + 2 + 2);  // sample size, pre-defined, reserved
            // The rate is 16.16 fixed point, so the shift keeps the whole part: AC440000 gives
            // 44100.
            file_.entry_sample_rate = e.u32() >> 16;
            // Child boxes such as esds begin right after the 36 fixed bytes; the size check above
            // ensures that the range is not negative.
            walk(entry + 36, entry + entry_size, path + "/" + format, depth + 1);
        } else if (type == "esds") {
            c.skip(4);
            descriptors(c, 0);
        } else if (type == "stts") {
            c.skip(4);
            uint32_t count = c.u32();
            for (uint32_t i = 0; i < count && c.ok(); ++i) {
                uint32_t n = c.u32();
                uint32_t delta = c.u32();
                if (c.ok())
                    file_.stts.emplace_back(n, delta);
            }
        } else if (type == "stsz") {
            c.skip(4);
            uint32_t fixed = c.u32();
            uint32_t count = c.u32();
            // With no fixed size the table needs four bytes per sample. Testing this first rejects
            // an inflated count before any sizes are stored. A non-zero fixed size has no table
            // behind it.
            if (fixed == 0 && count > c.left() / 4) {
                fail("stsz holds fewer sizes than its count");
                return;
            }
            for (uint32_t i = 0; i < count && c.ok(); ++i)
                file_.sample_sizes.push_back(fixed ? fixed : c.u32());
        } else if (type == "stsc") {
            c.skip(4);
            uint32_t count = c.u32();
            for (uint32_t i = 0; i < count && c.ok(); ++i) {
                stsc_entry s{};
                s.first_chunk = c.u32();
                s.samples_per_chunk = c.u32();
                s.description_index = c.u32();
                if (c.ok())
                    file_.stsc.push_back(s);
            }
        } else if (type == "stco" || type == "co64") {
            file_.co64 = type == "co64";
            c.skip(4);
            uint32_t count = c.u32();
            for (uint32_t i = 0; i < count && c.ok(); ++i) {
                // The two box types differ only in offset width, 8 bytes for co64 and 4 for stco.
                uint64_t offset = c.be(file_.co64 ? 8 : 4);
                if (c.ok())
                    file_.chunk_offsets.push_back(offset);
            }
        } else if (type == "sgpd") {
            int version = c.u8();
            c.skip(3);
            if (c.text(4) != "roll")
                return;
            uint32_t length = version == 1 ? c.u32() : 0;
            if (version >= 2)
                c.skip(4);  // default description index
            uint32_t count = c.u32();
            for (uint32_t i = 0; i < count && c.ok(); ++i) {
                // A version 1 box with default length 0 puts a length before each description. The
                // roll distance uses two bytes, so a stated length of 4 leaves two to skip.
                uint32_t n = version == 1 && length == 0 ? c.u32() : 2;
                // Roll distances are signed: FFFF reads as -1.
                auto roll = static_cast<int16_t>(c.u16());
                c.skip(n > 2 ? n - 2 : 0);
                if (c.ok())
                    file_.roll_distances.push_back(roll);
            }
        } else if (type == "sbgp") {
            int version = c.u8();
            c.skip(3);
            if (c.text(4) != "roll")
                return;
            if (version == 1)
                c.skip(4);
            uint32_t count = c.u32();
            for (uint32_t i = 0; i < count && c.ok(); ++i) {
                uint32_t n = c.u32();
                uint32_t index = c.u32();
                if (c.ok())
                    file_.sbgp.emplace_back(n, index);
            }
        }
        // One check serves all the branches above that reach it. Their table loops stop once the
        // cursor fails and store only entries that were read completely.
        if (!c.ok())
            fail("box " + path + " is shorter than its fields");
    }

    // The descriptor length takes one to four bytes of seven bits each.
    static uint32_t descriptor_length(cursor& c)
    {
        // The top bit of each byte says that another follows: 81 05 gives 1 * 128 + 5 = 133, and
        // 80 80 80 22 gives 34.
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b = c.u8();
            length = length << 7 | (b & 0x7F);
            if (!(b & 0x80))
                break;
        }
        return length;
    }

    void descriptors(cursor& c, int depth)
    {
        // The depth limit bounds recursion through nested descriptors, and fewer than two bytes
        // cannot hold a tag and a length.
        while (c.left() >= 2 && c.ok() && depth < 4) {
            uint8_t tag = c.u8();
            uint32_t length = descriptor_length(c);
            if (length > c.left()) {
                fail("esds descriptor longer than its box");
                return;
            }
            // The body gets its own cursor and c moves past it at once, so the next sibling is
            // found however much of the body is read.
            cursor body(c.here(), length);
            c.skip(length);
            if (tag == 0x03) {  // ES_Descriptor
                body.skip(2);   // ES_ID
                uint8_t flags = body.u8();
                if (flags & 0x80)
                    body.skip(2);  // depends-on ES_ID
                // The argument is evaluated first, so the length byte is consumed before that many
                // bytes are skipped.
                if (flags & 0x40)
                    body.skip(body.u8());  // URL
                if (flags & 0x20)
                    body.skip(2);  // OCR ES_ID
                // What is left after the fixed fields is a list of nested descriptors: tag 0x04 is
                // found inside 0x03, and 0x05 inside 0x04.
                descriptors(body, depth + 1);
            } else if (tag == 0x04) {  // DecoderConfigDescriptor
                file_.object_type = body.u8();
                body.skip(1);  // stream type
                file_.buffer_size = static_cast<uint32_t>(body.be(3));
                file_.max_bitrate = body.u32();
                file_.avg_bitrate = body.u32();
                descriptors(body, depth + 1);
            } else if (tag == 0x05) {  // DecoderSpecificInfo
                // Nothing has been read from body yet, so this copies the whole descriptor
                // payload.
                file_.audio_specific_config.assign(body.here(), body.here() + length);
            }
            if (!body.ok())
                fail("esds descriptor with tag " + std::to_string(tag) + " is shorter than its fields");
        }
    }

    // Collects the children of one ilst entry into a single item. Items with the key "----" are
    // told apart by their mean and name children, which m4a_file::item relies on.
    void item(const std::string& type, const std::string& path, size_t begin, size_t end, int depth)
    {
        m4a_item it;
        it.key = type;
        size_t pos = begin;
        // Stops when fewer than 8 bytes remain. A remainder of 1 to 7 bytes leaves pos short of
        // end and is reported after the loop.
        while (pos + 8 <= end && error_.empty()) {
            cursor c(bytes_.data() + pos, end - pos);
            uint32_t size = c.u32();
            std::string child = c.text(4);
            if (size < 8 || size > end - pos) {
                fail("item " + path + " has a child of bad size");
                return;
            }
            file_.boxes.push_back({path + "/" + child, pos, size});
            cursor body(bytes_.data() + pos + 8, size - 8);
            if (child == "mean" || child == "name") {
                body.skip(4);
                (child == "mean" ? it.mean : it.name) = body.text(body.left());
            } else if (child == "data") {
                uint32_t data_type = body.u32();
                body.skip(4);  // locale
                // data_boxes counts every data child, but only the first supplies the type and
                // value.
                if (it.data_boxes++ == 0) {
                    // The mask drops the top byte and keeps the 24-bit type code.
                    it.data_type = data_type & 0xFFFFFF;
                    it.data = body.text(body.left());
                }
            }
            if (!body.ok())
                fail("item " + path + "/" + child + " is shorter than its fields");
            pos += size;
        }
        (void)depth;
        if (pos != end)
            fail("item " + path + " ends inside a child box");
        file_.items.push_back(std::move(it));
    }

    void extract_access_units()
    {
        if (file_.stsc.empty() && !file_.sample_sizes.empty()) {
            fail("samples without a stsc table");
            return;
        }
        // sample runs on across chunks, because stsz lists sizes for the whole track and not per
        // chunk.
        size_t sample = 0;
        for (size_t chunk = 0; chunk < file_.chunk_offsets.size(); ++chunk) {
            // The last stsc entry whose first chunk is at or before this one.
            uint32_t per_chunk = 0;
            // first_chunk counts from 1, hence chunk + 1. With entries (1, 21) and (5, 3), chunks
            // 1 to 4 hold 21 samples each and later ones 3. The scan relies on entries in
            // ascending order.
            for (const auto& e : file_.stsc)
                if (e.first_chunk <= chunk + 1)
                    per_chunk = e.samples_per_chunk;
            uint64_t offset = file_.chunk_offsets[chunk];
            for (uint32_t i = 0; i < per_chunk; ++i, ++sample) {
                if (sample >= file_.sample_sizes.size()) {
                    fail("chunks hold more samples than stsz lists");
                    return;
                }
                uint32_t size = file_.sample_sizes[sample];
                // Checking offset first keeps the subtraction from wrapping, and the sum offset +
                // size is never formed before it is known to fit.
                if (offset > bytes_.size() || size > bytes_.size() - offset) {
                    fail("sample " + std::to_string(sample) + " lies beyond the end of the file");
                    return;
                }
                file_.access_units.emplace_back(bytes_.begin() + static_cast<ptrdiff_t>(offset),
                                                bytes_.begin() + static_cast<ptrdiff_t>(offset + size));
                // Samples lie back to back within a chunk; only the start of each chunk is stored
                // in the file.
                offset += size;
            }
        }
        // Sizes left over after the last chunk mean that the tables disagree, even though every
        // sample cut so far was in range.
        if (sample != file_.sample_sizes.size())
            fail("stsz lists " + std::to_string(file_.sample_sizes.size()) + " samples but the chunks hold " +
                 std::to_string(sample));
    }

    const std::vector<uint8_t>& bytes_;
    m4a_file& file_;
    std::string error_;
};

}  // namespace

// A file that cannot be opened and an empty one both give an empty vector, so callers report the
// two cases together.
std::vector<uint8_t> read_file_bytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

fdk_decoded fdk_decode_bytes(std::span<const uint8_t> stream, TRANSPORT_TYPE transport)
{
    fdk_decoded result;
    decoder_ptr decoder = open_decoder(transport);
    if (!decoder) {
        result.error = "aacDecoder_Open failed";
        return result;
    }
    std::vector<INT_PCM> buffer(OUTPUT_BUFFER_SAMPLES);
    // The decoder's buffer is topped up before every frame: LATM without
    // LOAS carries no sync, and a frame cut at the end of the buffer would
    // be taken for a broken one.
    size_t pos = 0;
    int stalled = 0;  // calls that neither took input nor made a frame
    for (;;) {
        const size_t pos_before = pos;
        const int frames_before = result.access_units;
        if (pos < stream.size()) {
            UINT size = static_cast<UINT>(stream.size() - pos);
            // Fill lowers valid to the number of bytes it did not take. If 100 are offered and 30
            // remain, pos moves on by 70 and the rest is offered again next time.
            UINT valid = size;
            UCHAR* data = const_cast<UCHAR*>(stream.data() + pos);
            if (aacDecoder_Fill(decoder.get(), &data, &size, &valid) != AAC_DEC_OK) {
                result.error = "aacDecoder_Fill failed";
                break;
            }
            pos += size - valid;
        }
        AAC_DECODER_ERROR err = decode_one(decoder.get(), result, buffer);
        // Too few bits end the loop only when all input has been handed over; before that they
        // just mean that the buffer needs more.
        if (err == AAC_DEC_NOT_ENOUGH_BITS && pos >= stream.size())
            break;
        // Any progress resets the count. The limit guarantees an end if the decoder keeps failing
        // without consuming input.
        stalled = pos == pos_before && result.access_units == frames_before ? stalled + 1 : 0;
        if (stalled > 64)
            break;
    }
    conclude(result);
    return result;
}

fdk_decoded fdk_decode_stream(const std::string& path, TRANSPORT_TYPE transport)
{
    std::vector<uint8_t> bytes = read_file_bytes(path);
    if (bytes.empty()) {
        fdk_decoded result;
        result.error = "cannot read " + path + " or it is empty";
        return result;
    }
    return fdk_decode_bytes(bytes, transport);
}

fdk_decoded fdk_decode_access_units(std::span<const uint8_t> audio_specific_config,
                                    const std::vector<std::vector<uint8_t>>& access_units)
{
    fdk_decoded result;
    decoder_ptr decoder = open_decoder(TT_MP4_RAW);
    if (!decoder) {
        result.error = "aacDecoder_Open failed";
        return result;
    }
    // Raw access units carry no headers, so the decoder must have its configuration before the
    // first one arrives.
    if (!configure(decoder.get(), audio_specific_config, result))
        return result;
    std::vector<INT_PCM> buffer(OUTPUT_BUFFER_SAMPLES);
    for (const auto& unit : access_units) {
        std::vector<uint8_t> copy = unit;
        UCHAR* data = copy.data();
        UINT size = static_cast<UINT>(copy.size());
        UINT valid = size;
        // A unit must be taken whole: with raw transport its boundaries come from the container,
        // and leftover bytes would run into the next unit.
        if (aacDecoder_Fill(decoder.get(), &data, &size, &valid) != AAC_DEC_OK || valid != 0) {
            result.error = "aacDecoder_Fill did not take a whole access unit";
            break;
        }
        // Drains the decoder before the next unit is filled in. The usual exit is the request for
        // more bits; a decode error also ends the loop, is already counted, and decoding goes on
        // with the next unit.
        while (decode_one(decoder.get(), result, buffer) == AAC_DEC_OK) {
        }
    }
    conclude(result);
    return result;
}

// Finds the first box with exactly this path, such as "moov/trak/mdia", or returns null. The
// pointer refers into boxes, so it lasts only as long as that vector is unchanged.
const mp4_box_info* m4a_file::box(std::string_view path) const
{
    for (const auto& b : boxes)
        if (b.path == path)
            return &b;
    return nullptr;
}

std::vector<std::string> m4a_file::top_level() const
{
    std::vector<std::string> names;
    // A path without a slash belongs to a box at file level. Repeated boxes appear once for each
    // occurrence, in file order.
    for (const auto& b : boxes)
        if (b.path.find('/') == std::string::npos)
            names.push_back(b.path);
    return names;
}

const m4a_item* m4a_file::item(std::string_view key) const
{
    // Free-form items share the key "----", so they are looked up by name and all others by key.
    for (const auto& it : items)
        if (it.key == "----" ? it.name == key : it.key == key)
            return &it;
    return nullptr;
}

std::optional<m4a_file> read_m4a_bytes(const std::vector<uint8_t>& bytes, std::string* error)
{
    std::string why;
    m4a_file file;
    if (bytes.empty())
        why = "the file is empty";
    else
        m4a_parser(bytes, file).run(why);
    // A file without this configuration is refused even if its boxes parse, since its access units
    // could not be decoded.
    if (why.empty() && file.audio_specific_config.empty())
        why = "no AudioSpecificConfig";
    if (!why.empty()) {
        if (error)
            *error = why;
        // A failure returns no partial file; what was parsed up to that point is dropped and only
        // the reason survives.
        return std::nullopt;
    }
    return file;
}

std::optional<m4a_file> read_m4a(const std::string& path, std::string* error)
{
    std::vector<uint8_t> bytes = read_file_bytes(path);
    if (bytes.empty()) {
        if (error)
            *error = "cannot read " + path + " or it is empty";
        return std::nullopt;
    }
    std::string why;
    // The reason goes into a local string first, so the path can be added and a null error pointer
    // needs no special case here.
    auto file = read_m4a_bytes(bytes, &why);
    if (!file && error)
        *error = why + " in " + path;
    return file;
}

fdk_decoded fdk_decode_m4a(const std::string& path)
{
    std::string why;
    auto file = read_m4a(path, &why);
    if (!file) {
        fdk_decoded result;
        result.error = why;
        return result;
    }
    return fdk_decode_access_units(file->audio_specific_config, file->access_units);
}

}  // namespace test_support
