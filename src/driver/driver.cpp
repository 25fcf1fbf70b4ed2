/*
 * Carries one encoding run from the command line to an exit status. encode() opens the input
 * chain, settles the SBR mode, initialises the encoder and opens the output, adding an M4A writer
 * when the transport format is 0. encode_stream() then pulls 16-bit samples from the chain, passes
 * them through the encoder and hands the frames to the writer or the plain stream. The order
 * matters: decide_sbr() edits the parameters the encoder is initialised with, and the gapless
 * values need the frame counts the loop returns. run_state owns what has been opened, and each
 * exit after its construction passes through release().
 */
#include "driver/driver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "driver/options.hpp"
#include "driver/progress.hpp"
#include "driver/tool_tag.hpp"
#include "input/open_input.hpp"
#include "mp4/m4a_writer.hpp"
#include "platform/console.hpp"
#include "tags/json_import.hpp"
#include "tags/write_tag.hpp"

namespace {

// The M4A writer's byte sink over the output stream.
class file_m4a_io final : public m4a_io {
public:
    explicit file_m4a_io(FILE* file) : file_(file) {}

    int64_t read(void* buffer, uint32_t nbytes) override { return file_read(file_, buffer, nbytes); }
    // A negative result of file_write becomes -1; any other becomes 0, so callers get a status and
    // not a byte count.
    int write(const void* buffer, uint32_t nbytes) override
    {
        return file_write(file_, buffer, nbytes) < 0 ? -1 : 0;
    }
    int seek(int64_t offset, int origin) override { return file_seek(file_, offset, origin); }
    int64_t tell() override { return file_tell(file_); }

private:
    // Borrowed: run_state closes the stream, after it has dropped this object.
    FILE* file_;
};

// A null writer selects the plain path, where the frame's bytes go straight to the stream;
// otherwise the frame becomes one sample of the M4A track. Callers treat a negative result as
// failure.
int write_frame(FILE* output, m4a_writer* writer, const encoded_frame& frame)
{
    if (writer)
        return writer->write_sample({frame.data.data(), frame.size});
    std::fwrite(frame.data.data(), 1, frame.size, output);
    // The stream's error indicator is sticky, so a failure from an earlier frame also ends the run
    // here. Success only means that stdio took the bytes; release() checks the final flush.
    if (std::ferror(output)) {
        console_printf(stderr, "ERROR: fwrite(): %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

// For profile 39 any non-zero lowdelay_sbr counts, so -1 (automatic) is treated as SBR in use just
// like 1.
bool is_sbr_profile(const encoder_params& params)
{
    switch (params.profile) {
    case 5: case 29: case 132: case 136: case 137: case 144: case 145: case 156:
        return true;
    case 39:
        return params.lowdelay_sbr != 0;
    default:
        return false;
    }
}

// Writing the output over the input would truncate the input before it is read.
bool is_same_file(FILE* input, const std::string& output_name)
{
    struct stat in {}, out {};
    // Only a regular file can be lost by truncation, so pipes and terminals are let through. The
    // open descriptor is examined, not the input's name.
    if (!input || fstat(fileno(input), &in) != 0 || !S_ISREG(in.st_mode))
        return false;
    // An output that cannot be examined, typically because it does not exist yet, counts as
    // different.
    if (stat(output_name.c_str(), &out) != 0)
        return false;
    // Comparing device and inode also catches hard links, symbolic links and different spellings
    // of one path.
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// Everything a run holds, released in a fixed order: the chain, the input
// file, the writer, the output file, the library handle; the options (with
// the output name and the tag lists) go last, with the caller.
class run_state {
public:
    explicit run_state(encode_options& options) : options_(options) {}
    run_state(const run_state&) = delete;
    run_state& operator=(const run_state&) = delete;
    // Covers unwinding by an exception such as std::bad_alloc. After an explicit release() the
    // pointers are already null, so this second pass does nothing but call encoder.close() again,
    // which therefore has to tolerate repeated calls.
    ~run_state() { release(0); }

    // Releases everything; returns the final status. A buffered output whose
    // last bytes cannot be written turns success into failure.
    int release(int status)
    {
        // The chain was opened together with the input file, so it goes while that FILE* is still
        // valid.
        source.reset();
        if (options_.input_file) {
            std::fclose(options_.input_file);
            options_.input_file = nullptr;
        }
        // The writer works through *io, and io through the output stream, so they are taken down
        // in that order before the stream is closed.
        writer.reset();
        io.reset();
        if (FILE* output = options_.output_file) {
            // Cleared before closing, so that a second release() cannot close the stream twice.
            options_.output_file = nullptr;
            // A short output may sit whole in the stdio buffer: on a full disk fwrite then
            // succeeds and fflush is the first call to fail. ferror catches an earlier write error
            // that a successful flush would hide. errno is saved at once because fclose may
            // overwrite it.
            bool flushed = std::fflush(output) == 0 && !std::ferror(output);
            int saved = errno;
            bool closed = std::fclose(output) == 0;
            if (!closed)
                saved = errno;
            // Only a status of 0 is changed; a run that has already failed keeps its status and
            // gets no second message.
            if (status == 0 && !(flushed && closed)) {
                console_printf(stderr, "ERROR: fwrite(): %s\n", std::strerror(saved));
                status = 2;
            }
        }
        encoder.close();
        return status;
    }

    std::unique_ptr<sample_source> source;
    // Declared before writer, which holds on to it, so that member destruction also removes the
    // writer first.
    std::unique_ptr<file_m4a_io> io;
    std::unique_ptr<m4a_writer> writer;
    aac_encoder encoder;

private:
    encode_options& options_;
};

// The result points into options (tag_mapper and caf_tags), so options must outlive its use.
// caf_tags is the list encode() later writes to the track ahead of the other tags.
input_settings input_settings_of(encode_options& options)
{
    input_settings settings;
    settings.name = options.input_filename.value_or("-");
    settings.is_raw = options.is_raw != 0;
    settings.raw_channels = options.raw_channels;
    settings.raw_rate = options.raw_rate;
    settings.raw_format = options.raw_format;
    settings.ignore_length = options.ignore_length != 0;
    settings.tag_mapper = &options.tag_mapper;
    settings.file_tags = &options.caf_tags;
    return settings;
}

int encode(int argc, char** argv)
{
    encode_options options;
    const int parsed = parse_options(argc, argv, options);
    if (parsed < 0)
        return 1;
    if (parsed == OPTIONS_VERSION_SHOWN)
        return 0;

    // Declared after options because it keeps a reference to them: it is destroyed first, while
    // they still exist.
    run_state state(options);
    encoder_params& params = options.params;

    opened_input input = open_input(input_settings_of(options));
    // Stored before the chain is checked, so that release() closes the file even when no chain
    // could be built on it.
    options.input_file = input.file;
    state.source = std::move(input.chain);
    if (!state.source)
        return state.release(2);
    sample_source& source = *state.source;
    const sample_format& format = source.format();

    sbr_setup sbr = decide_sbr(options);
    if (aac_encoder_init(state.encoder, params, format) < 0)
        return state.release(2);
    const AACENC_InfoStruct& info = state.encoder.info;

    if (!options.output_filename)
        options.output_filename = derive_output_name(*options.input_filename, params.transport_format);
    const std::string& output_name = *options.output_filename;
    // The check has to come before the open below, whose mode truncates an existing file. The name
    // "-" does not stand for a path and is exempt.
    if (output_name != "-" && is_same_file(options.input_file, output_name)) {
        console_printf(stderr, "ERROR: %s: output file is the same as the input file\n",
                       output_name.c_str());
        return state.release(2);
    }
    // The mode allows reading as well as writing because file_m4a_io offers the writer read() on
    // the same stream.
    options.output_file = open_file_utf8(output_name.c_str(), "wb+");
    if (!options.output_file) {
        console_printf(stderr, "ERROR: %s: %s\n", output_name.c_str(), std::strerror(errno));
        return state.release(2);
    }
    install_interrupt_handler();

    if (params.transport_format == 0) {
        state.io = std::make_unique<file_m4a_io>(options.output_file);
        // The track runs at the AAC core's rate. With dual-rate SBR a 44100 Hz input gives a
        // timescale of 22050, and a frameLength of 2048 below gives a duration of 1024; both must
        // be shifted alike or the playing time would be wrong.
        state.writer = m4a_writer::create(*state.io, format.sample_rate >> sbr.dual_rate);
        if (!state.writer) {
            std::fputs("ERROR: failed to create m4a writer\n", stderr);
            return state.release(2);
        }
        m4a_writer& writer = *state.writer;
        writer.tracks[0].channel_count = format.channels_per_frame;
        writer.set_decoder_config({info.confBuf, info.confSize});
        writer.tracks[0].frame_duration = info.frameLength >> sbr.dual_rate;
        writer.tracks[0].bitrate_mode = params.bitrate_mode;
        // Maps modes 0, 1 and 2 to 1, 2 and 3, a bit set: bit 0 for iTunSMPB, bit 1 for the ISO
        // form, both bits for mode 2.
        writer.flags = options.gapless_mode + 1;
        writer.begin();
    }

    // Dual-rate SBR halves the delay for the core; an odd delay would leave
    // half a sample, so one silent frame of input evens it out.
    if (sbr.dual_rate && (info.nDelay & 1)) {
        encoded_frame discarded;
        std::vector<int16_t> silence(format.channels_per_frame, 0);
        aac_encoder_encode(state.encoder, format, silence.data(), 1, discarded);
    }

    const uint32_t delay = codec_delay(info.nDelay, options, sbr);
    encode_loop_setup setup;
    setup.frame_length = info.frameLength;
    // compute_gapless() repeats this decision from the same delay and frame length; if the two
    // disagreed, the priming would be off by a whole frame.
    setup.keep_second_frame = keeps_second_frame(delay, info.frameLength);
    setup.silent = options.silent != 0;
    progress_meter progress;
    encode_result result = encode_stream(setup, source, state.encoder, options.output_file,
                                         state.writer.get(), progress);
    if (result.frames_written < 0)
        return state.release(2);

    // Without the M4A container there is no place for gapless values or tags, so the tagging
    // options have no effect on these outputs.
    if (!state.writer)
        return state.release(0);

    m4a_writer& writer = *state.writer;
    gapless_values gapless =
        compute_gapless(delay, info.frameLength, result.frames_written, result.real_frames, sbr);
    writer.set_gapless(gapless.priming, gapless.padding);
    // Tags go in by source: the input file's own, then the JSON file's, then the command line's,
    // and last the encoder tool tag.
    for (std::size_t i = 0; i < options.caf_tags.size(); ++i)
        write_tag(writer, options.caf_tags[i]);
    if (options.json_tag_path)
        import_json_tags(writer, *options.json_tag_path);
    for (std::size_t i = 0; i < options.tags.size(); ++i)
        write_tag(writer, options.tags[i]);
    set_encoder_tool_tag(writer, params, state.encoder);
    // Must run while the output stream is still open; the release() that follows does the last
    // flush and can still turn success into failure.
    if (writer.finalize(options.moov_before_mdat != 0) < 0) {
        std::fputs("ERROR: failed to finalize m4a\n", stderr);
        return state.release(2);
    }
    return state.release(0);
}

} // namespace

sbr_setup decide_sbr(encode_options& options, LIB_INFO (*lib_info)())
{
    encoder_params& params = options.params;
    sbr_setup sbr;
    sbr.sbr_in_use = is_sbr_profile(params);
    if (sbr.sbr_in_use) {
        // Without the module table the version is unknown; leave the ratio
        // to the library then.
        LIB_INFO lib = lib_info();
        if (lib.module_id == FDK_AACENC && lib.version <= 0x03040000) {
            std::fputs("WARNING: Only dual-rate SBR is available for this version\n", stderr);
            // Set before the switch below reads it, so a request for ratio 1 with profile 5 still
            // ends as dual-rate on these versions.
            params.sbr_ratio = 2;
        }
    }

    // An unset ratio (0) means dual-rate for profiles 5 and 132 but downsampled for 39, which
    // needs an explicit 2. Other SBR profiles fall to the default and count as downsampled.
    switch (params.profile) {
    case 29: case 156:
        sbr.dual_rate = 1;
        break;
    case 5: case 132:
        sbr.dual_rate = params.sbr_ratio == 1 ? 0 : 1;
        break;
    case 39:
        sbr.dual_rate = sbr.sbr_in_use && params.sbr_ratio == 2 ? 1 : 0;
        break;
    default:
        sbr.dual_rate = 0;
    }

    // The first match wins, so downsampled SBR overrides the transport format. Profile 5 with
    // ratio 1 in ADTS (2) gets 2; dual-rate profile 5 gets 1 in M4A (0) and 0 in ADTS.
    if (sbr.sbr_in_use && sbr.dual_rate == 0)
        params.sbr_signaling = 2;
    else if (params.transport_format == 10)
        params.sbr_signaling = 2;
    else if (params.transport_format == 0)
        params.sbr_signaling = 1;
    else
        params.sbr_signaling = 0;
    return sbr;
}

std::string derive_output_name(std::string_view input_name, uint32_t transport_format)
{
    const std::string_view extension = transport_format ? ".aac" : ".m4a";
    if (input_name == "-")
        return std::string("stdin").append(extension);
    // Directories are cut off before the extension is sought, so a dot in a directory name does no
    // harm: "a.b/song" gives "song.m4a". Backslash and colon separate on every platform.
    std::size_t separator = input_name.find_last_of("/\\:");
    std::string_view base =
        separator == std::string_view::npos ? input_name : input_name.substr(separator + 1);
    // With no dot, rfind returns npos and min() keeps the whole name. Only the last extension
    // goes: "song.flac.wav" becomes "song.flac.m4a".
    std::string_view stem = base.substr(0, std::min(base.rfind('.'), base.size()));
    return std::string(stem).append(extension);
}

encode_result encode_stream(const encode_loop_setup& setup, sample_source& source,
                            aac_encoder& encoder, FILE* output, m4a_writer* writer,
                            progress_meter& progress)
{
    // frames_written stays at -1 until the loop has ended, so each early return below reports
    // failure.
    encode_result result;
    const sample_format& format = source.format();
    const uint32_t channels = format.channels_per_frame;
    const uint32_t frame_length = setup.frame_length;
    std::vector<int16_t> input(std::size_t(frame_length) * channels);
    // Two slots used in turn: one receives the current call's output while the other holds the
    // previous frame until it is known not to be the last.
    encoded_frame frames[2];
    unsigned flip = 0;
    int64_t frames_encoded = 0;
    int64_t frames_written = 0;
    int64_t frames_read = 0;

    progress.start(source.length(), format.sample_rate);
    const int64_t interval = 2 * int64_t(format.sample_rate);

    uint32_t chunk = 0;
    // If an interrupt has already arrived, nothing is read and the empty chunk goes straight to
    // flushing.
    bool reading = !interrupted;
    for (;;) {
        if (reading) {
            chunk = 0;
            // The source may return less than asked for, so reading repeats until the block is
            // full or the source returns 0. After a short last block the outer loop reads once
            // more and relies on getting 0 again.
            while (chunk < frame_length) {
                int64_t n = source.read(input.data() + std::size_t(chunk) * channels,
                                        frame_length - chunk);
                if (n < 0) {
                    std::fputs("ERROR: read failed\n", stderr);
                    return result;
                }
                if (n == 0)
                    break;
                chunk += static_cast<uint32_t>(n);
            }
            // The failing stage has printed why.
            if (source.failed())
                return result;
            frames_read += chunk;
            if (!setup.silent)
                progress.update(source.position(), interval);
        }

        // One pass over the chunk; an empty chunk flushes the encoder.
        uint32_t remaining = chunk;
        const int16_t* pcm = input.data();
        bool drained = false;
        do {
            int64_t consumed = aac_encoder_encode(encoder, format, pcm, remaining, frames[flip]);
            if (consumed < 0)
                return result;
            // Nothing taken and nothing produced: the encoder has no more to give, and the whole
            // loop ends.
            if (consumed == 0 && frames[flip].size == 0) {
                drained = true;
                break;
            }
            if (frames[flip].size == 0)
                break;  // input taken, the encoder is still filling its delay line
            // consumed counts sample frames, not single samples, hence the factor of channels when
            // the pointer moves.
            remaining -= static_cast<uint32_t>(consumed);
            pcm += consumed * channels;
            flip ^= 1;
            ++frames_encoded;
            // Frames go out one productive call late. The second frame covers
            // the synthetic lead-in block and is dropped where the codec
            // delay allows it; the last one, covering the tail, stays held.
            bool skip = frames_encoded == 1 || (frames_encoded == 3 && !setup.keep_second_frame);
            if (!skip) {
                if (write_frame(output, writer, frames[flip]) < 0)
                    return result;
                // Ten productive calls write eight frames when the second is dropped and nine when
                // it is kept.
                ++frames_written;
            }
        } while (remaining > 0);
        if (drained)
            break;

        // The current block has been encoded; emptying the chunk makes the following passes flush
        // instead of read. Once reading is false it stays so, since chunk is no longer refilled.
        if (interrupted)
            chunk = 0;
        reading = chunk != 0;
    }

    // After an interrupt the held frame is written too, instead of being left out as the tail.
    // flip ^ 1 is the slot filled by the latest productive call.
    if (interrupted && frames_encoded > 0) {
        if (write_frame(output, writer, frames[flip ^ 1]) < 0)
            return result;
        ++frames_written;
    }
    if (!setup.silent)
        progress.finish(source.position());

    result.frames_written = frames_written;
    result.real_frames = source.position();
    // Ten blocks of 1024 read give 9216. With nothing read the difference is -1024, which the
    // clamp raises to 0.
    if (interrupted) {
        // The top stage has read one block ahead that the encoder never got;
        // count what reached it: every frame read, less the lead-in block.
        result.real_frames =
            std::clamp<int64_t>(frames_read - frame_length, 0, result.real_frames);
    }
    return result;
}

uint32_t codec_delay(uint32_t encoder_delay, const encode_options& options, const sbr_setup& sbr)
{
    uint32_t delay = encoder_delay;
    // The share is 481 sample frames, or 962 at dual rate: a delay of 5000 becomes 4038. The
    // arithmetic is unsigned, so the encoder delay must be at least that large.
    if (sbr.sbr_in_use && options.params.profile != 39 && !options.include_sbr_delay)
        delay -= 481u << sbr.dual_rate;
    return delay;
}

bool keeps_second_frame(uint32_t delay, uint32_t frame_length)
{
    // With 1024-sample frames a delay of 2048 drops the second frame and 2047 keeps it.
    return delay < 2 * frame_length;
}

gapless_values compute_gapless(uint32_t delay, uint32_t frame_length, int64_t frames_written,
                               int64_t real_frames, const sbr_setup& sbr)
{
    // The written lead-in block counts as priming when the second frame is kept.
    if (keeps_second_frame(delay, frame_length))
        delay += frame_length;
    // Matches the silent sample frame encode() feeds in for an odd delay, and keeps the halving
    // below exact.
    if (sbr.dual_rate && (delay & 1))
        delay += 1;
    gapless_values values;
    // Both totals are reduced to 32 bits. On very long inputs they wrap alike, and the padding
    // still comes out right because the subtraction wraps too.
    uint32_t total = static_cast<uint32_t>(frames_written) * frame_length;
    uint32_t real = static_cast<uint32_t>(real_frames);
    // Only a run interrupted before the encoder got anything writes less
    // than its delay (a 32-bit wrap of a very long file aside): its few
    // samples are all priming then, rather than a wrapped padding.
    if (uint64_t(total) < uint64_t(delay) + real && frames_written * frame_length < int64_t(1) << 32) {
        // With 1024 samples written and a delay of 2048, priming becomes 1024 and padding 0.
        delay = std::min(delay, total);
        real = std::min(real, total - delay);
    }
    // At dual rate, 10 frames of 2048 with 16000 real samples and a delay of 4097, rounded to
    // 4098, give a priming of 2049 and a padding of (20480 - 16000 - 4098) / 2 = 191.
    values.priming = delay >> sbr.dual_rate;
    values.padding = (total - real - delay) >> sbr.dual_rate;
    return values;
}

int run(int argc, char** argv)
{
    // Only character handling follows the user's locale; number formatting stays in the C locale.
    std::setlocale(LC_CTYPE, "");
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    try {
        // By the time the handler runs, unwinding has destroyed run_state, so the files are
        // already closed.
        return encode(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("ERROR: out of memory\n", stderr);
        return 2;
    }
}
