// The bottom stage for FLAC streams, decoded by libFLAC over the byte stream,
// so pipes work as well as files.
#pragma once

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/sample_source.hpp"
#include "tags/tag_list.hpp"
#include "tags/tag_mapper.hpp"

using interleave_routine = void (*)(const FLAC__int32* const channels[], int32_t* out, uint32_t frames,
                                    unsigned shift);

// Delivers host-order 32-bit words with the stream's bits at the top: the
// layout the unpacker takes as 4-byte signed integers, so FLAC and WAV of
// the same audio and depth narrow to the same 16-bit frames.
class flac_source final : public sample_source {
public:
    enum class open_result {
        ok,
        refused,       // not FLAC, or metadata libFLAC cannot take
        setup_failed,  // the decoder could not be set up; the message is out
    };

    // name is the input's name in the messages of a failed decode.
    flac_source(std::unique_ptr<byte_source> stream, std::string name);

    // Reads the metadata up to the first audio frame.
    open_result open();
    // Every Vorbis comment goes through the mapper, which is flushed at the
    // end; the front cover goes into covers as a covr entry. Either may be
    // null.
    void route_tags(tag_mapper* mapper, tag_list* covers) const;

    const sample_format& format() const override { return format_; }
    int64_t length() const override { return length_; }
    int64_t position() const override { return frames_read_; }
    int64_t read(void* buffer, uint32_t nframes) override;
    bool failed() const override { return failed_; }

private:
    struct decoder_deleter {
        void operator()(FLAC__StreamDecoder* decoder) const { FLAC__stream_decoder_delete(decoder); }
    };

    static FLAC__StreamDecoderReadStatus read_callback(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                       size_t* bytes, void* self);
    static FLAC__StreamDecoderSeekStatus seek_callback(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                                       void* self);
    static FLAC__StreamDecoderTellStatus tell_callback(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                       void* self);
    static FLAC__StreamDecoderLengthStatus length_callback(const FLAC__StreamDecoder*,
                                                           FLAC__uint64* length, void* self);
    static FLAC__bool eof_callback(const FLAC__StreamDecoder*, void* self);
    static FLAC__StreamDecoderWriteStatus write_callback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                         const FLAC__int32* const channels[], void* self);
    static void metadata_callback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata,
                                  void* self);
    static void error_callback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                               void* self);

    FLAC__StreamDecoderWriteStatus take_block(const FLAC__Frame& frame, const FLAC__int32* const channels[]);
    void take_metadata(const FLAC__StreamMetadata& metadata);
    bool set_format();
    bool decode_next_block();
    void end_of_stream();
    void fail(const char* reason);

    std::unique_ptr<byte_source> stream_;
    std::string name_;
    std::unique_ptr<FLAC__StreamDecoder, decoder_deleter> decoder_;
    sample_format format_{};
    int64_t length_ = PCM_LENGTH_UNKNOWN;
    int64_t frames_read_ = 0;

    // The bytes read to recognise the stream, handed to libFLAC first.
    uint8_t signature_[4] = {};
    uint32_t signature_at_ = sizeof signature_;
    bool at_end_ = false;  // the last read of the stream found its end

    // The decoded block, interleaved; block_at_ of its frames are delivered.
    std::vector<int32_t> block_;
    uint32_t block_frames_ = 0;
    uint32_t block_at_ = 0;
    unsigned shift_ = 0;  // from the stream's bits to the top of the word
    interleave_routine interleave_ = nullptr;

    FLAC__StreamMetadata_StreamInfo info_{};
    bool have_info_ = false;
    bool have_error_ = false;  // the error callback fired
    FLAC__StreamDecoderErrorStatus error_ = FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC;
    bool out_of_memory_ = false;  // a block larger than STREAMINFO said did not fit
    bool ended_ = false;
    bool failed_ = false;

    // Vorbis comments as KEY=value in file order, and the chosen picture.
    std::vector<std::string> comments_;
    std::string cover_;
    bool have_cover_ = false;
    bool cover_is_front_ = false;
};
