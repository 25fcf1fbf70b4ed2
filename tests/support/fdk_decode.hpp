// Decoding with libfdk-aac's own decoder, and a small reader for the M4A
// files the program writes.
#pragma once

#include <fdk-aac/aacdecoder_lib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signals.hpp"

namespace test_support {

struct fdk_decoded {
    bool ok = false;        // at least one frame decoded and no error
    std::string error;      // the first decoder error, if any
    pcm16 audio;            // interleaved output at the output rate
    int access_units = 0;   // frames decoded
    int error_frames = 0;   // frames that reported an error
    // From the decoder's stream information after the last frame.
    int aot = 0;            // AUDIO_OBJECT_TYPE of the core (2 LC, 5 SBR, 23 LD, 39 ELD ...)
    int ext_aot = 0;        // 5 when SBR is signalled, 29 for PS
    int core_sample_rate = 0;
    int frame_size = 0;     // output samples per frame and channel
    int core_frame_size = 0;
    int channel_config = 0;
    int output_delay = 0;   // samples the decoder itself adds
};

// A whole transport stream (TT_MP4_ADTS, TT_MP4_ADIF, TT_MP4_LOAS,
// TT_MP4_LATM_MCP1). LATM with its configuration out of band (MCP0) is not
// handled: the decoder would not take it as a byte stream.
fdk_decoded fdk_decode_bytes(std::span<const uint8_t> stream, TRANSPORT_TYPE transport);
fdk_decoded fdk_decode_stream(const std::string& path, TRANSPORT_TYPE transport);

// Raw access units with their AudioSpecificConfig.
fdk_decoded fdk_decode_access_units(std::span<const uint8_t> audio_specific_config,
                                    const std::vector<std::vector<uint8_t>>& access_units);

struct mp4_box_info {
    std::string path;   // "moov/trak/mdia/minf/stbl/stsz"
    uint64_t offset;    // of the box header in the file
    uint64_t size;
};

struct m4a_item {
    std::string key;     // the item's type: "\xA9too", "covr", "trkn", or "----"
    std::string mean;    // "----" items: "com.apple.iTunes"
    std::string name;    // "----" items: "iTunSMPB"
    uint32_t data_type = 0;  // type field of the first data box (1 UTF-8, 21 integer, 0 binary ...)
    std::string data;    // value of the first data box (after type and locale)
    int data_boxes = 0;
};

struct edit_entry {
    uint64_t segment_duration;  // movie timescale
    int64_t media_time;         // media timescale; -1 is an empty edit
    uint32_t media_rate;        // 16.16
};

struct stsc_entry {
    uint32_t first_chunk;
    uint32_t samples_per_chunk;
    uint32_t description_index;
};

struct m4a_file {
    std::vector<mp4_box_info> boxes;  // every box walked, in file order
    uint32_t movie_timescale = 0;     // mvhd
    uint64_t movie_duration = 0;
    uint64_t track_duration = 0;      // tkhd
    uint32_t timescale = 0;           // mdhd
    uint64_t media_duration = 0;
    std::string handler;              // hdlr type, "soun"
    int entry_channels = 0;           // mp4a sample entry
    uint32_t entry_sample_rate = 0;   // its integer part
    uint8_t object_type = 0;          // esds DecoderConfigDescriptor: 0x40
    uint32_t max_bitrate = 0;
    uint32_t avg_bitrate = 0;
    uint32_t buffer_size = 0;
    std::vector<uint8_t> audio_specific_config;
    std::vector<std::pair<uint32_t, uint32_t>> stts;  // sample count, delta
    std::vector<uint32_t> sample_sizes;
    std::vector<stsc_entry> stsc;
    std::vector<uint64_t> chunk_offsets;  // stco or co64
    bool co64 = false;
    std::vector<edit_entry> edits;
    std::vector<int16_t> roll_distances;                // sgpd 'roll' entries
    std::vector<std::pair<uint32_t, uint32_t>> sbgp;    // sample count, group description index
    std::vector<m4a_item> items;                        // ilst in order
    std::vector<std::vector<uint8_t>> access_units;     // extracted with the tables above

    const mp4_box_info* box(std::string_view path) const;       // first box with this path
    std::vector<std::string> top_level() const;                  // "ftyp", "moov", "mdat" ...
    const m4a_item* item(std::string_view key) const;           // "\xA9nam"; "----" items by name
};

// Reads and checks the structure; nullopt with the reason in *error for a
// file it cannot follow (sizes beyond the file, tables that disagree).
std::optional<m4a_file> read_m4a(const std::string& path, std::string* error = nullptr);
// The same for a file held in memory.
std::optional<m4a_file> read_m4a_bytes(const std::vector<uint8_t>& bytes,
                                       std::string* error = nullptr);

// The M4A file's audio through the decoder in raw mode; no edit list is
// applied (the output starts with the priming samples).
fdk_decoded fdk_decode_m4a(const std::string& path);

// The file's bytes; empty if it cannot be read.
std::vector<uint8_t> read_file_bytes(const std::string& path);

}  // namespace test_support
