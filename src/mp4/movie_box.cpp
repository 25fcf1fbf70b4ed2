// The movie box: one function per box, in file order.
#include <algorithm>

#include "mp4/box_scope.hpp"
#include "mp4/m4a_writer.hpp"

namespace {

constexpr uint64_t U32_MAX = 0xFFFFFFFF;

// Converts a track duration to movie timescale units, rounded half up.
int64_t movie_time(const m4a_writer& writer, const m4a_track& track, int64_t duration)
{
    if (track.timescale == 0)
        return 0;
    return int64_t(double(duration) / track.timescale * writer.timescale + 0.5);
}

bool has_edit_list(const m4a_writer& writer, const m4a_track& track)
{
    return (writer.flags & M4A_FLAG_EDIT_LIST) && (track.priming || track.padding);
}

int64_t edit_duration(const m4a_writer& writer, const m4a_track& track)
{
    int64_t kept = int64_t(track.duration - track.priming - track.padding);
    return movie_time(writer, track, kept);
}

// A track with an edit list lasts as long as its edits, so players show the
// audio's length rather than the media's with priming and padding; without
// one it is the whole media.
int64_t track_duration(const m4a_writer& writer, const m4a_track& track)
{
    if (has_edit_list(writer, track))
        return edit_duration(writer, track);
    return movie_time(writer, track, int64_t(track.duration));
}

int64_t movie_duration(const m4a_writer& writer)
{
    int64_t longest = 0;
    for (const m4a_track& track : writer.tracks)
        longest = std::max(longest, track_duration(writer, track));
    return longest;
}

// Writes a time or duration as 4 or 8 bytes depending on the box version.
void put_versioned(m4a_writer& writer, bool version1, uint64_t value)
{
    if (version1)
        writer.put_u64(value);
    else
        writer.put_u32(uint32_t(value));
}

void put_matrix(m4a_writer& writer)
{
    writer.put_u32(0x00010000);  // a
    writer.put_u32(0);           // b
    writer.put_u32(0);           // u
    writer.put_u32(0);           // c
    writer.put_u32(0x00010000);  // d
    writer.put_u32(0);           // v
    writer.put_u32(0);           // x
    writer.put_u32(0);           // y
    writer.put_u32(0x40000000);  // w
}

void put_zeros(m4a_writer& writer, uint32_t count)
{
    static constexpr uint8_t zeros[32] = {};
    while (count > 0) {
        uint32_t n = std::min<uint32_t>(count, sizeof zeros);
        writer.put_bytes(zeros, n);
        count -= n;
    }
}

// Descriptor length in the four-byte form, whatever its value.
void put_descriptor_length(m4a_writer& writer, uint32_t n)
{
    writer.put_u8(uint8_t(0x80 | (n >> 21)));
    writer.put_u8(uint8_t(0x80 | ((n >> 14) & 0x7F)));
    writer.put_u8(uint8_t(0x80 | ((n >> 7) & 0x7F)));
    writer.put_u8(uint8_t(n & 0x7F));
}

void m4a_write_mvhd(m4a_writer& writer)
{
    const int64_t duration = movie_duration(writer);
    const bool version1 = writer.creation_time > U32_MAX || writer.modification_time > U32_MAX ||
                          duration > int64_t(U32_MAX);
    box_scope box{writer, box_type("mvhd")};
    writer.put_u8(version1);                                   // version
    writer.put_u24(0);                                         // flags
    put_versioned(writer, version1, writer.creation_time);     // creation_time
    put_versioned(writer, version1, writer.modification_time); // modification_time
    writer.put_u32(writer.timescale);                          // timescale
    put_versioned(writer, version1, uint64_t(duration));       // duration
    writer.put_u32(0x00010000);                                // rate 1.0
    writer.put_u16(0x0100);                                    // volume 1.0
    put_zeros(writer, 2 + 8);                                  // reserved
    put_matrix(writer);                                        // matrix
    put_zeros(writer, 24);                                     // pre_defined
    writer.put_u32(writer.track_count + 1u);                   // next_track_ID
}

void m4a_write_tkhd(m4a_writer& writer, uint32_t index)
{
    const m4a_track& track = writer.tracks[index];
    const int64_t duration = track_duration(writer, track);
    const bool version1 = track.creation_time > U32_MAX || track.modification_time > U32_MAX ||
                          duration > int64_t(U32_MAX);
    box_scope box{writer, box_type("tkhd")};
    writer.put_u8(version1);                                  // version
    writer.put_u24(0x000007);                                 // enabled, in movie, in preview
    put_versioned(writer, version1, track.creation_time);     // creation_time
    put_versioned(writer, version1, track.modification_time); // modification_time
    writer.put_u32(index + 1);                                // track_ID
    writer.put_u32(0);                                        // reserved
    put_versioned(writer, version1, uint64_t(duration));      // duration
    put_zeros(writer, 8);                                     // reserved
    writer.put_u16(0);                                        // layer
    writer.put_u16(0);                                        // alternate_group
    writer.put_u16(0x0100);                                   // volume 1.0
    writer.put_u16(0);                                        // reserved
    put_matrix(writer);                                       // matrix
    writer.put_u32(0);                                        // width
    writer.put_u32(0);                                        // height
}

void m4a_write_elst(m4a_writer& writer, uint32_t index)
{
    const m4a_track& track = writer.tracks[index];
    const int64_t duration = edit_duration(writer, track);
    const bool version1 = duration > int64_t(U32_MAX);
    box_scope box{writer, box_type("elst")};
    writer.put_u8(version1);                             // version
    writer.put_u24(0);                                   // flags
    writer.put_u32(1);                                   // entry_count
    put_versioned(writer, version1, uint64_t(duration)); // segment_duration
    put_versioned(writer, version1, track.priming);      // media_time: skip the priming
    writer.put_u16(1);                                   // media_rate_integer
    writer.put_u16(0);                                   // media_rate_fraction
}

void m4a_write_edts(m4a_writer& writer, uint32_t index)
{
    box_scope box{writer, box_type("edts")};
    m4a_write_elst(writer, index);
}

void m4a_write_mdhd(m4a_writer& writer, uint32_t index)
{
    const m4a_track& track = writer.tracks[index];
    const bool version1 = track.creation_time > U32_MAX || track.modification_time > U32_MAX ||
                          track.duration > U32_MAX;
    box_scope box{writer, box_type("mdhd")};
    writer.put_u8(version1);                                  // version
    writer.put_u24(0);                                        // flags
    put_versioned(writer, version1, track.creation_time);     // creation_time
    put_versioned(writer, version1, track.modification_time); // modification_time
    writer.put_u32(track.timescale);                          // timescale
    put_versioned(writer, version1, track.duration);          // duration
    writer.put_u16(0x55C4);                                   // language "und"
    writer.put_u16(0);                                        // pre_defined
}

void m4a_write_smhd(m4a_writer& writer)
{
    static constexpr uint8_t smhd[16] = {
        0, 0, 0, 16, 's', 'm', 'h', 'd',  // size, type
        0, 0, 0, 0,                       // version and flags
        0, 0,                             // balance
        0, 0,                             // reserved
    };
    writer.put_bytes(smhd, sizeof smhd);
}

void m4a_write_dref(m4a_writer& writer)
{
    static constexpr uint8_t url[12] = {
        0, 0, 0, 12, 'u', 'r', 'l', ' ',  // size, type
        0, 0, 0, 1,                       // version 0, flags: media in this file
    };
    box_scope box{writer, box_type("dref")};
    writer.put_u32(0);  // version and flags
    writer.put_u32(1);  // entry_count
    writer.put_bytes(url, sizeof url);
}

void m4a_write_dinf(m4a_writer& writer)
{
    box_scope box{writer, box_type("dinf")};
    m4a_write_dref(writer);
}

void m4a_write_esds(m4a_writer& writer, uint32_t index)
{
    const m4a_track& track = writer.tracks[index];
    const auto config_size = uint32_t(track.decoder_config.size());
    box_scope box{writer, box_type("esds")};
    writer.put_u32(0);                                           // version and flags
    writer.put_u8(0x03);                                         // ES_Descriptor
    put_descriptor_length(writer, config_size + 32);             // its length
    writer.put_u16(0);                                           // ES_ID
    writer.put_u8(0);                                            // dependence, URL, OCR, priority
    writer.put_u8(0x04);                                         // DecoderConfigDescriptor
    put_descriptor_length(writer, config_size + 18);             // its length
    writer.put_u8(0x40);                                         // objectTypeIndication: MPEG-4 audio
    writer.put_u8(0x15);                                         // audio stream, reserved bit
    writer.put_u24(track.max_sample_size & 0xFFFFFF);            // bufferSizeDB
    writer.put_u32(track.max_bitrate);                           // maxBitrate
    writer.put_u32(track.bitrate_mode ? 0 : track.avg_bitrate);  // avgBitrate: none for VBR
    writer.put_u8(0x05);                                         // DecoderSpecificInfo
    put_descriptor_length(writer, config_size);                  // its length
    writer.put_bytes(track.decoder_config.data(), config_size);  // AudioSpecificConfig
    writer.put_u8(0x06);                                         // SLConfigDescriptor
    put_descriptor_length(writer, 1);                            // its length
    writer.put_u8(0x02);                                         // predefined: MP4 file
}

void m4a_write_mp4a(m4a_writer& writer, uint32_t index)
{
    const m4a_track& track = writer.tracks[index];
    box_scope box{writer, track.sample_entry_type};
    put_zeros(writer, 6);                      // reserved
    writer.put_u16(1);                         // data_reference_index
    put_zeros(writer, 8);                      // version, revision, vendor
    writer.put_u16(track.channel_count);       // channelcount
    writer.put_u16(16);                        // samplesize
    writer.put_u16(0);                         // pre_defined
    writer.put_u16(0);                         // reserved
    writer.put_u32(track.timescale << 16);     // samplerate, 16.16
    m4a_write_esds(writer, index);
}

void m4a_write_stsd(m4a_writer& writer, uint32_t index)
{
    box_scope box{writer, box_type("stsd")};
    writer.put_u32(0);  // version and flags
    writer.put_u32(1);  // entry_count
    m4a_write_mp4a(writer, index);
}

void m4a_write_sbgp(m4a_writer& writer, uint32_t index)
{
    // Fixed apart from the sample count, so it goes out as one string.
    const auto sample_count = uint32_t(writer.tracks[index].samples.size());
    const uint8_t sbgp[28] = {
        0, 0, 0, 28, 's', 'b', 'g', 'p',  // size, type
        0, 0, 0, 0,                       // version and flags
        'r', 'o', 'l', 'l',               // grouping_type
        0, 0, 0, 1,                       // entry_count
        uint8_t(sample_count >> 24), uint8_t(sample_count >> 16),
        uint8_t(sample_count >> 8), uint8_t(sample_count),  // sample_count
        0, 0, 0, 1,                       // group_description_index
    };
    writer.put_bytes(sbgp, sizeof sbgp);
}

void m4a_write_sgpd(m4a_writer& writer)
{
    // Every frame needs the one before it to decode correctly.
    static constexpr uint8_t sgpd[22] = {
        0, 0, 0, 22, 's', 'g', 'p', 'd',  // size, type
        0, 0, 0, 0,                       // version and flags
        'r', 'o', 'l', 'l',               // grouping_type
        0, 0, 0, 1,                       // entry_count
        0xFF, 0xFF,                       // roll_distance -1
    };
    writer.put_bytes(sgpd, sizeof sgpd);
}

// Writes the entry count of a table box whose rows are already written.
void patch_entry_count(m4a_writer& writer, int64_t box_start, uint32_t count)
{
    int64_t end = writer.tell();
    writer.seek(box_start + 12);
    writer.put_u32(count);
    writer.seek(end);
}

void m4a_write_stts(m4a_writer& writer, uint32_t index)
{
    const auto& samples = writer.tracks[index].samples;
    box_scope box{writer, box_type("stts")};
    writer.put_u32(0);  // version and flags
    writer.put_u32(0);  // entry_count, patched below
    uint32_t entries = 0;
    for (size_t i = 0; i < samples.size();) {
        size_t run = i + 1;
        while (run < samples.size() && samples[run].duration == samples[i].duration)
            ++run;
        writer.put_u32(uint32_t(run - i));        // sample_count
        writer.put_u32(samples[i].duration);      // sample_delta
        ++entries;
        i = run;
    }
    patch_entry_count(writer, box.start(), entries);
}

void m4a_write_stsc(m4a_writer& writer, uint32_t index)
{
    const auto& chunks = writer.tracks[index].chunks;
    box_scope box{writer, box_type("stsc")};
    writer.put_u32(0);  // version and flags
    writer.put_u32(0);  // entry_count, patched below
    uint32_t entries = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0 && chunks[i].sample_count == chunks[i - 1].sample_count)
            continue;
        writer.put_u32(uint32_t(i + 1));          // first_chunk
        writer.put_u32(chunks[i].sample_count);   // samples_per_chunk
        writer.put_u32(1);                        // sample_description_index
        ++entries;
    }
    patch_entry_count(writer, box.start(), entries);
}

void m4a_write_stsz(m4a_writer& writer, uint32_t index)
{
    const auto& samples = writer.tracks[index].samples;
    box_scope box{writer, box_type("stsz")};
    writer.put_u32(0);                        // version and flags
    writer.put_u32(0);                        // sample_size: sizes vary
    writer.put_u32(uint32_t(samples.size())); // sample_count
    for (const m4a_sample_entry& sample : samples)
        writer.put_u32(sample.size);          // entry_size
}

void m4a_write_stco(m4a_writer& writer, uint32_t index)
{
    const auto& chunks = writer.tracks[index].chunks;
    const bool wide = !chunks.empty() && chunks.back().offset > U32_MAX;
    box_scope box{writer, box_type(wide ? "co64" : "stco")};
    writer.put_u32(0);                       // version and flags
    writer.put_u32(uint32_t(chunks.size())); // entry_count
    for (const m4a_chunk_entry& chunk : chunks) {
        if (wide)
            writer.put_u64(chunk.offset);    // chunk_offset
        else
            writer.put_u32(uint32_t(chunk.offset));
    }
}

void m4a_write_stbl(m4a_writer& writer, uint32_t index)
{
    box_scope box{writer, box_type("stbl")};
    m4a_write_stsd(writer, index);
    if (has_edit_list(writer, writer.tracks[index])) {
        m4a_write_sbgp(writer, index);
        m4a_write_sgpd(writer);
    }
    m4a_write_stts(writer, index);
    m4a_write_stsc(writer, index);
    m4a_write_stsz(writer, index);
    m4a_write_stco(writer, index);
}

void m4a_write_minf(m4a_writer& writer, uint32_t index)
{
    box_scope box{writer, box_type("minf")};
    m4a_write_smhd(writer);
    m4a_write_dinf(writer);
    m4a_write_stbl(writer, index);
}

void m4a_write_mdia(m4a_writer& writer, uint32_t index)
{
    box_scope box{writer, box_type("mdia")};
    m4a_write_mdhd(writer, index);
    m4a_write_hdlr(writer, box_type("soun"));
    m4a_write_minf(writer, index);
}

void m4a_write_track_box(m4a_writer& writer, uint32_t index)
{
    box_scope box{writer, box_type("trak")};
    m4a_write_tkhd(writer, index);
    if (has_edit_list(writer, writer.tracks[index]))
        m4a_write_edts(writer, index);
    m4a_write_mdia(writer, index);
}

}  // namespace

void m4a_write_hdlr(m4a_writer& writer, uint32_t handler_type)
{
    const bool metadata = handler_type == box_type("mdir");
    box_scope box{writer, box_type("hdlr")};
    writer.put_u32(0);                                     // version and flags
    writer.put_u32(0);                                     // pre_defined
    writer.put_fourcc(handler_type);                       // handler_type
    writer.put_fourcc(metadata ? box_type("appl") : 0);    // reserved; iTunes expects "appl"
    writer.put_u32(0);                                     // reserved
    writer.put_u32(0);                                     // reserved
    writer.put_u8(0);                                      // name: empty
}

uint32_t m4a_write_movie_box(m4a_writer& writer)
{
    box_scope box{writer, box_type("moov")};
    m4a_write_mvhd(writer);
    for (uint32_t index = 0; index < writer.track_count && index < writer.tracks.size(); ++index)
        m4a_write_track_box(writer, index);
    if (!writer.items.empty())
        m4a_write_udta(writer);
    return box.close();
}
