/*
 * Recognises a FLAC stream, has libFLAC decode it block by block and hands the samples on as
 * interleaved 32-bit words. open() must succeed first: it checks the four-byte signature, sets up
 * the decoder and collects the metadata through the callbacks, after which set_format() derives
 * the layout that later blocks are checked against. read() copies from one held block and calls
 * decode_next_block() when that is used up; libFLAC answers by calling back into read_callback and
 * take_block(). Errors met inside the callbacks are recorded in members, and decode_next_block()
 * turns them into a message and the failed state once libFLAC returns.
 */
#include "input/flac_source.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/console.hpp"

namespace {

// FLAC's own channel assignments as WAVE speaker bits, by channel count.
constexpr std::array<uint32_t, 9> DEFAULT_CHANNEL_MASKS = {
    0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F,
};

constexpr std::string_view CHANNEL_MASK_KEY = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK";
constexpr std::string_view VALUE_SEPARATOR = "; ";

// One block from libFLAC's channel arrays into interleaved words, each
// sample shifted to the top; one routine per channel count, so the loop has
// a fixed stride.
template <unsigned N>
void interleave(const FLAC__int32* const channels[], int32_t* out, uint32_t frames, unsigned shift)
{
    const FLAC__int32* in[N];
    for (unsigned c = 0; c < N; ++c)
        in[c] = channels[c];
    // The shift goes through uint32_t so that the sign bits simply fall off the top. A 16-bit
    // sample of -1 with shift 16 becomes 0xFFFF0000.
    for (uint32_t i = 0; i < frames; ++i, out += N)
        for (unsigned c = 0; c < N; ++c)
            out[c] = static_cast<int32_t>(static_cast<uint32_t>(in[c][i]) << shift);
}

// Indexed by channel count. Entry 0 is null, and set_format() refuses counts outside 1 to 8 before
// it looks one up.
constexpr std::array<interleave_routine, 9> INTERLEAVE_ROUTINES = {
    nullptr, interleave<1>, interleave<2>, interleave<3>, interleave<4>,
    interleave<5>, interleave<6>, interleave<7>, interleave<8>,
};

// The words the unpacker reads are host order.
constexpr uint32_t HOST_ORDER = std::endian::native == std::endian::big ? PCM_BIG_ENDIAN : 0;

// Folds ASCII letters only, so the result does not depend on the locale. The sizes are compared
// first because std::equal reads as many characters from b as a has.
bool same_key(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// "0x" and hex digits, or decimal digits; nothing else.
bool parse_channel_mask(std::string_view text, uint32_t& mask)
{
    int base = 10;
    // A bare "0x" is too short for this branch: it is parsed as decimal, stops at the x and is
    // refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const char* end = text.data() + text.size();
    // Values beyond 32 bits come back as an error, and the test for the end refuses trailing
    // characters: "0x33" gives 51, "12a" fails. In the second case mask has already been set to
    // 12, so callers must not use it when the result is false.
    auto [at, error] = std::from_chars(text.data(), end, mask, base);
    return error == std::errc() && at == end && !text.empty();
}

// A Vorbis comment split at its first '='; false when it has none.
bool split_comment(std::string_view comment, std::string_view& key, std::string_view& value)
{
    // Only the first '=' splits, so "A=b=c" gives the key A and the value "b=c". Both views point
    // into the comment's storage and must not outlive it.
    std::size_t equals = comment.find('=');
    if (equals == std::string_view::npos)
        return false;
    key = comment.substr(0, equals);
    value = comment.substr(equals + 1);
    return true;
}

} // namespace

flac_source::flac_source(std::unique_ptr<byte_source> stream, std::string name)
    : stream_(std::move(stream)), name_(std::move(name))
{
}

// refused leaves the message to the caller, while setup_failed has already printed one. libFLAC
// keeps the this pointer given at initialisation, so the object has to stay at its address for as
// long as the decoder is used.
flac_source::open_result flac_source::open()
{
    uint32_t got = 0;
    // A pipe may deliver fewer bytes than asked for, so this goes on until all four are in; an end
    // or an error before that refuses the stream.
    while (got < sizeof signature_) {
        int64_t n = stream_->read(signature_ + got, sizeof signature_ - got);
        if (n <= 0)
            return open_result::refused;
        got += static_cast<uint32_t>(n);
    }
    if (std::memcmp(signature_, "fLaC", 4) != 0)
        return open_result::refused;
    // Rewinds the replay, not the stream: read_callback hands these four bytes to libFLAC first,
    // because a pipe could not deliver them twice.
    signature_at_ = 0;

    decoder_.reset(FLAC__stream_decoder_new());
    if (!decoder_) {
        console_printf(stderr, "ERROR: %s: FLAC decoding failed: %s\n", name_.c_str(),
                       "out of memory");
        return open_result::setup_failed;
    }
    FLAC__StreamDecoder* decoder = decoder_.get();
    // These settings must be made before the decoder is initialised. STREAMINFO is reported by
    // default, comments and pictures only on request.
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    FLAC__stream_decoder_set_metadata_respond(decoder, FLAC__METADATA_TYPE_VORBIS_COMMENT);
    FLAC__stream_decoder_set_metadata_respond(decoder, FLAC__METADATA_TYPE_PICTURE);
    // libFLAC rejects a seek callback that comes without the tell, length and eof ones, so the
    // four are passed together or not at all.
    const bool seekable = stream_->has_seek() && stream_->has_tell();
    FLAC__StreamDecoderInitStatus status = FLAC__stream_decoder_init_stream(
        decoder, read_callback, seekable ? seek_callback : nullptr, seekable ? tell_callback : nullptr,
        seekable ? length_callback : nullptr, seekable ? eof_callback : nullptr, write_callback, metadata_callback,
        error_callback, this);
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        console_printf(stderr, "ERROR: %s: FLAC decoding failed: %s\n", name_.c_str(),
                       FLAC__StreamDecoderInitStatusString[status]);
        return open_result::setup_failed;
    }
    // The order matters: set_format() needs the STREAMINFO and comments gathered by this call, and
    // it must run before the first audio block because take_block() relies on its results.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder) || have_error_ || !set_format())
        return open_result::refused;
    return open_result::ok;
}

bool flac_source::set_format()
{
    // These bounds keep the two table lookups below within their nine entries and the shift
    // between 0 and 28.
    if (!have_info_ || info_.channels < 1 || info_.channels > FLAC__MAX_CHANNELS ||
        info_.bits_per_sample < FLAC__MIN_BITS_PER_SAMPLE ||
        info_.bits_per_sample > FLAC__MAX_BITS_PER_SAMPLE || info_.sample_rate == 0)
        return false;
    format_.sample_type = PCM_SINT | HOST_ORDER;
    format_.sample_rate = info_.sample_rate;
    format_.bits_per_channel = static_cast<uint8_t>(info_.bits_per_sample);
    format_.channels_per_frame = static_cast<uint8_t>(info_.channels);
    // Each sample fills a 4-byte word whatever its depth, so 24-bit stereo takes 8 bytes per
    // frame, not 6.
    format_.bytes_per_frame = static_cast<uint8_t>(4 * info_.channels);
    format_.channel_mask = DEFAULT_CHANNEL_MASKS[info_.channels];
    // A mask given in a comment overrides the default. Of several valid ones the last wins, and
    // one that does not parse changes nothing.
    for (const std::string& comment : comments_) {
        std::string_view key, value;
        uint32_t mask = 0;
        if (split_comment(comment, key, value) && same_key(key, CHANNEL_MASK_KEY) &&
            parse_channel_mask(value, mask))
            format_.channel_mask = mask;
    }
    // 16-bit samples move up by 16 bits, 24-bit ones by 8 and 32-bit ones not at all.
    shift_ = 32 - info_.bits_per_sample;
    interleave_ = INTERLEAVE_ROUTINES[info_.channels];
    // A total of 0 in STREAMINFO means that the length is not known.
    length_ = info_.total_samples ? static_cast<int64_t>(info_.total_samples) : PCM_LENGTH_UNKNOWN;
    return true;
}

void flac_source::route_tags(tag_mapper* mapper, tag_list* covers) const
{
    if (mapper) {
        // A key given several times keeps all its values, in file order;
        // keys compare without regard to case, as Vorbis comments do.
        struct field {
            // A view into comments_, which this const method leaves alone. The value is an owned
            // string because later values are appended to it.
            std::string_view key;
            std::string value;
        };
        std::vector<field> fields;
        for (const std::string& comment : comments_) {
            std::string_view key, value;
            if (!split_comment(comment, key, value) || value.empty())
                continue;
            // "ARTIST=A" followed by "artist=B" ends as one field, ARTIST with "A; B": the first
            // spelling of the key is kept. The linear search keeps the fields in the order of
            // their first appearance.
            auto same = std::find_if(fields.begin(), fields.end(),
                                     [key](const field& f) { return same_key(f.key, key); });
            if (same == fields.end())
                fields.push_back({key, std::string(value)});
            else
                same->value.append(VALUE_SEPARATOR).append(value);
        }
        for (const field& f : fields) {
            // The mapper takes a C string, but the view is not terminated where the key ends; the
            // '=' follows there.
            const std::string key(f.key);
            tag_mapper_put(*mapper, key.c_str(), f.value.data(), static_cast<int64_t>(f.value.size()));
        }
        tag_mapper_put(*mapper, nullptr, nullptr, 0);
    }
    if (covers && have_cover_)
        covers->append({fourcc("covr"), {}, cover_});
}

// Fills the buffer across block borders: with blocks of 4096 frames, a request for 5000 takes 4096
// from one and 904 from the next. A short count means that the stream ended or failed. -1 is
// returned only when nothing was copied, so frames copied before a failure still reach the caller.
int64_t flac_source::read(void* buffer, uint32_t nframes)
{
    auto* out = static_cast<unsigned char*>(buffer);
    const size_t frame_bytes = format_.bytes_per_frame;
    uint32_t done = 0;
    while (done < nframes) {
        // Both counters start at 0, so the very first call decodes a block here too.
        if (block_at_ == block_frames_ && !decode_next_block())
            break;
        uint32_t n = std::min(nframes - done, block_frames_ - block_at_);
        // block_ is indexed in 32-bit words and the output in bytes, hence the two different
        // strides.
        std::memcpy(out + done * frame_bytes, block_.data() + size_t{block_at_} * format_.channels_per_frame,
                    n * frame_bytes);
        block_at_ += n;
        done += n;
    }
    frames_read_ += done;
    if (done == 0 && failed_)
        return -1;
    return done;
}

// Loops because one process_single call may yield no audio, for instance at the end of the stream.
// Clearing block_frames_ first is what lets the loop see whether take_block() delivered anything.
bool flac_source::decode_next_block()
{
    FLAC__StreamDecoder* decoder = decoder_.get();
    block_frames_ = 0;
    block_at_ = 0;
    while (!ended_ && !failed_ && block_frames_ == 0) {
        bool ok = FLAC__stream_decoder_process_single(decoder);
        // The most specific cause comes first: a recorded error or lack of memory makes
        // take_block() abort, and then ok is false as well, with only a general decoder state to
        // report.
        if (have_error_)
            fail(FLAC__StreamDecoderErrorStatusString[error_]);
        else if (out_of_memory_)
            fail("out of memory");
        else if (!ok)
            fail(FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(decoder)]);
        else if (FLAC__stream_decoder_get_state(decoder) == FLAC__STREAM_DECODER_END_OF_STREAM)
            end_of_stream();
    }
    return block_frames_ != 0 && !failed_;
}

// A mismatch only warns: failed_ stays false and the frames already delivered stand. ended_ keeps
// decode_next_block() from calling the decoder again after finish has reset it.
void flac_source::end_of_stream()
{
    ended_ = true;
    // finish compares the MD5 signature, when STREAMINFO has one, with what
    // was decoded: the whole stream, by now.
    if (!FLAC__stream_decoder_finish(decoder_.get()))
        console_printf(stderr, "WARNING: %s: decoded audio does not match the MD5 signature\n",
                       name_.c_str());
}

// Setting failed_ ends the loop in decode_next_block() and keeps it from being entered again, so
// the message appears once.
void flac_source::fail(const char* reason)
{
    failed_ = true;
    console_printf(stderr, "ERROR: %s: FLAC decoding failed: %s\n", name_.c_str(), reason);
}

FLAC__StreamDecoderWriteStatus flac_source::take_block(const FLAC__Frame& frame,
                                                       const FLAC__int32* const channels[])
{
    const unsigned count = format_.channels_per_frame;
    // A frame is decoded with its own header's layout; one that differs from
    // STREAMINFO cannot join the frames before it.
    if (have_error_ || frame.header.channels != count ||
        frame.header.bits_per_sample != format_.bits_per_channel)
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    const uint32_t frames = frame.header.blocksize;
    const size_t samples = size_t{frames} * count;
    // The vector only grows. Its size is the largest block so far, and block_frames_ says how much
    // of it is current.
    if (block_.size() < samples) {
        // An exception must not unwind through libFLAC's C code, so the failure is noted here and
        // reported by decode_next_block().
        try {
            block_.resize(samples);
        } catch (const std::bad_alloc&) {
            out_of_memory_ = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
    }
    interleave_(channels, block_.data(), frames, shift_);
    block_frames_ = frames;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_source::take_metadata(const FLAC__StreamMetadata& metadata)
{
    try {
        switch (metadata.type) {
        case FLAC__METADATA_TYPE_STREAMINFO:
            // Stored before the reservation below, so that if the reservation throws, set_format()
            // still has its data.
            info_ = metadata.data.stream_info;
            have_info_ = true;
            // Room for the largest block up front; odd streams grow it later.
            block_.reserve(size_t{info_.max_blocksize} * std::min(info_.channels, FLAC__MAX_CHANNELS));
            break;
        case FLAC__METADATA_TYPE_VORBIS_COMMENT: {
            const FLAC__StreamMetadata_VorbisComment& vc = metadata.data.vorbis_comment;
            for (FLAC__uint32 i = 0; i < vc.num_comments; ++i)
                comments_.emplace_back(reinterpret_cast<const char*>(vc.comments[i].entry),
                                       vc.comments[i].length);
            break;
        }
        case FLAC__METADATA_TYPE_PICTURE: {
            // The front cover, or failing that the first picture.
            const FLAC__StreamMetadata_Picture& picture = metadata.data.picture;
            bool front = picture.type == FLAC__STREAM_METADATA_PICTURE_TYPE_FRONT_COVER;
            // The first picture is taken whatever its type, and only a front cover can replace it,
            // once: of back, front, front, the second is kept.
            if (!have_cover_ || (front && !cover_is_front_)) {
                cover_.assign(reinterpret_cast<const char*>(picture.data), picture.data_length);
                have_cover_ = true;
                cover_is_front_ = front;
            }
            break;
        }
        default:
            break;
        }
    } catch (const std::bad_alloc&) {
        // Tags and cover are not worth ending the run for.
    }
}

FLAC__StreamDecoderReadStatus flac_source::read_callback(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                         size_t* bytes, void* self)
{
    auto& source = *static_cast<flac_source*>(self);
    // The replay may give fewer bytes than asked for; libFLAC calls again for the rest.
    if (source.signature_at_ < sizeof source.signature_) {
        size_t n = std::min<size_t>(*bytes, sizeof source.signature_ - source.signature_at_);
        std::memcpy(buffer, source.signature_ + source.signature_at_, n);
        source.signature_at_ += static_cast<uint32_t>(n);
        *bytes = n;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    int64_t n = source.stream_->read(buffer, static_cast<uint32_t>(std::min<size_t>(*bytes, UINT32_MAX)));
    if (n < 0) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = static_cast<size_t>(n);
    source.at_end_ = n == 0;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus flac_source::seek_callback(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                                         void* self)
{
    auto& source = *static_cast<flac_source*>(self);
    if (offset > uint64_t(INT64_MAX) || source.stream_->seek(static_cast<int64_t>(offset), 0) < 0)
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    // After a seek the bytes come from the stream itself, even at offset 0, so what is left of the
    // replay is dropped. Otherwise it would be inserted at the new position.
    source.signature_at_ = sizeof source.signature_;
    source.at_end_ = false;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

// Right after open() has read the signature, the stream stands at 4 with nothing replayed, so the
// answer is 4 - 4 = 0. Once all four bytes are handed over, nothing is subtracted.
FLAC__StreamDecoderTellStatus flac_source::tell_callback(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                         void* self)
{
    auto& source = *static_cast<flac_source*>(self);
    int64_t at = source.stream_->tell();
    if (at < 0)
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    // Bytes of the signature not yet handed over lie before the position.
    *offset = static_cast<uint64_t>(at) - (sizeof source.signature_ - source.signature_at_);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

// Measures by seeking to the end and back, so on success the position and the replay state are as
// before. The seek back comes first in the last condition, so it is tried even when the end could
// not be told.
FLAC__StreamDecoderLengthStatus flac_source::length_callback(const FLAC__StreamDecoder*,
                                                             FLAC__uint64* length, void* self)
{
    byte_source& stream = *static_cast<flac_source*>(self)->stream_;
    int64_t at = stream.tell();
    if (at < 0 || stream.seek(0, 2) < 0)
        return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    int64_t end = stream.tell();
    if (stream.seek(at, 0) < 0 || end < 0)
        return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    *length = static_cast<uint64_t>(end);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

// Called before every read, so it only remembers what the last read found.
FLAC__bool flac_source::eof_callback(const FLAC__StreamDecoder*, void* self)
{
    return static_cast<flac_source*>(self)->at_end_;
}

FLAC__StreamDecoderWriteStatus flac_source::write_callback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                           const FLAC__int32* const channels[], void* self)
{
    return static_cast<flac_source*>(self)->take_block(*frame, channels);
}

void flac_source::metadata_callback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* self)
{
    static_cast<flac_source*>(self)->take_metadata(*metadata);
}

// Keeps the first error, as later ones may only follow from it. It cannot stop the decoder itself;
// take_block() aborts once the flag is set.
void flac_source::error_callback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self)
{
    auto& source = *static_cast<flac_source*>(self);
    if (!source.have_error_) {
        source.have_error_ = true;
        source.error_ = status;
    }
}
