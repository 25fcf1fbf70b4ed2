// Writer core: context, byte helpers, file header, sample and chunk tables.
#include "mp4/m4a_writer.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <ctime>
#include <limits>
#include <new>

#include "mp4/box_scope.hpp"

namespace {

// Seconds from 1904-01-01 (the MP4 epoch) to 1970-01-01.
constexpr uint64_t MP4_EPOCH_OFFSET = 2082844800;

constexpr char WRITE_SAMPLE_FAILED[] = "ERROR: failed to write m4a sample\n";

// bytes * 8 / (duration / timescale), rounded half up; saturates instead of
// overflowing the 32-bit field on absurd inputs.
uint32_t bitrate_of(uint64_t bytes, uint64_t duration, uint32_t timescale)
{
    double rate = double(bytes) * 8.0 * timescale / double(duration) + 0.5;
    if (!(rate < 4294967296.0))
        return std::numeric_limits<uint32_t>::max();
    return uint32_t(rate);
}

}  // namespace

std::unique_ptr<m4a_writer> m4a_writer::create(m4a_io& io, uint32_t timescale)
{
    try {
        auto writer = std::make_unique<m4a_writer>(passkey{});
        writer->io = &io;
        writer->timescale = timescale;
        writer->tracks.resize(1);
        m4a_track& track = writer->tracks[0];
        track.sample_entry_type = box_type("mp4a");
        track.timescale = timescale;
        track.channel_count = 2;
        writer->set_creation_time(uint64_t(std::time(nullptr)) + MP4_EPOCH_OFFSET);
        return writer;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void m4a_writer::set_creation_time(uint64_t seconds_since_1904)
{
    creation_time = modification_time = seconds_since_1904;
    for (m4a_track& track : tracks)
        track.creation_time = track.modification_time = seconds_since_1904;
}

// Byte helpers: the first failure is kept in error, later writes go on.

void m4a_writer::put_bytes(const void* data, uint32_t size)
{
    if (io->write(data, size) < 0)
        error = M4A_ERR_IO;
}

void m4a_writer::put_u8(uint8_t value)
{
    put_bytes(&value, 1);
}

void m4a_writer::put_u16(uint16_t value)
{
    const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
    put_bytes(bytes, sizeof bytes);
}

void m4a_writer::put_u24(uint32_t value)
{
    const uint8_t bytes[3] = {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    put_bytes(bytes, sizeof bytes);
}

void m4a_writer::put_u32(uint32_t value)
{
    const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                              uint8_t(value)};
    put_bytes(bytes, sizeof bytes);
}

void m4a_writer::put_u64(uint64_t value)
{
    // One field, one write: a co64 row or a large mdat size is never split.
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = uint8_t(value >> (56 - 8 * i));
    put_bytes(bytes, sizeof bytes);
}

void m4a_writer::put_fourcc(uint32_t code)
{
    put_u32(code);
}

int64_t m4a_writer::tell()
{
    int64_t position = io->tell();
    if (position < 0)
        error = M4A_ERR_IO;
    return position;
}

void m4a_writer::seek(int64_t offset)
{
    if (io->seek(offset, 0) < 0)
        error = M4A_ERR_IO;
}

int64_t m4a_writer::open_box(uint32_t type)
{
    int64_t start = tell();
    put_u32(0);  // size, patched by box_fixup
    put_fourcc(type);
    return start;
}

uint32_t m4a_writer::box_fixup(int64_t start)
{
    int64_t end = tell();
    uint32_t size = uint32_t(end - start);
    seek(start);
    put_u32(size);
    seek(end);
    return size;
}

void m4a_writer::set_decoder_config(std::span<const uint8_t> config)
{
    try {
        tracks[0].decoder_config.assign(config.begin(), config.end());
    } catch (const std::bad_alloc&) {
        error = M4A_ERR_NOMEM;
    }
}

void m4a_writer::begin()
{
    put_u32(32);  // ftyp size
    put_fourcc(box_type("ftyp"));
    put_fourcc(box_type("M4A "));  // major brand
    put_u32(0);                    // minor version
    put_fourcc(box_type("M4A "));  // compatible brands
    put_fourcc(box_type("mp42"));
    put_fourcc(box_type("isom"));
    put_u32(0);
    tell();  // only to notice a failing stream early

    // Room for a 16-byte mdat header should the media exceed 4 GiB.
    put_u32(8);  // free size
    put_fourcc(box_type("free"));

    put_u32(0);  // mdat size, patched at finalization
    put_fourcc(box_type("mdat"));
    media_data_start = tell();
}

int m4a_writer::write_sample(std::span<const uint8_t> data)
{
    m4a_track& track = tracks[0];
    const uint32_t size = uint32_t(data.size());
    const uint32_t duration = track.frame_duration;

    track.max_sample_size = std::max(track.max_sample_size, size);
    track.duration += duration;

    if (error == 0) {
        try {
            track.samples.push_back({size, duration});
        } catch (const std::bad_alloc&) {
            error = M4A_ERR_NOMEM;
        }
    }

    if (error == 0) {
        // A chunk spans at most half a second, but always holds one sample.
        if (track.chunks.empty() ||
            track.chunks.back().duration + duration > track.timescale >> 1) {
            flush_chunk();
            try {
                track.chunks.push_back({});
            } catch (const std::bad_alloc&) {
                error = M4A_ERR_NOMEM;
            }
        }
        if (!track.chunks.empty()) {
            m4a_chunk_entry& chunk = track.chunks.back();
            chunk.size += size;
            chunk.sample_count += 1;
            chunk.duration += duration;
        }
    }

    // Largest bitrate over the newest second of samples (or all of them
    // while the stream is shorter than a second).
    uint64_t window_bytes = 0;
    uint64_t window_duration = 0;
    for (auto row = track.samples.rbegin();
         row != track.samples.rend() && window_duration < track.timescale; ++row) {
        window_bytes += row->size;
        window_duration += row->duration;
    }
    if (window_duration > 0)
        track.max_bitrate = std::max(track.max_bitrate,
                                     bitrate_of(window_bytes, window_duration, track.timescale));

    if (error == 0) {
        const uint64_t needed = uint64_t(track.chunk_used) + size;
        try {
            if (needed > std::numeric_limits<uint32_t>::max())
                throw std::bad_alloc();
            if (needed > track.chunk_buffer.size())
                track.chunk_buffer.resize(std::bit_ceil(needed));
        } catch (const std::bad_alloc&) {
            error = M4A_ERR_NOMEM;
            std::fputs(WRITE_SAMPLE_FAILED, stderr);
            return -1;
        }
        std::copy(data.begin(), data.end(), track.chunk_buffer.begin() + track.chunk_used);
        track.chunk_used = uint32_t(needed);
    }

    if (error < 0) {
        std::fputs(WRITE_SAMPLE_FAILED, stderr);
        return -1;
    }
    return 0;
}

void m4a_writer::flush_chunk()
{
    m4a_track& track = tracks[0];
    if (track.chunks.empty() || track.chunk_used == 0)
        return;
    track.chunks.back().offset = uint64_t(tell());
    put_bytes(track.chunk_buffer.data(), track.chunk_used);
    media_data_size += track.chunk_used;
    track.chunk_used = 0;
}

void m4a_writer::set_gapless(uint32_t priming, uint32_t padding)
{
    tracks[0].priming = priming;
    tracks[0].padding = padding;
}
