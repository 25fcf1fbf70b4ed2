// Finalization: last chunk, gapless tag, mdat size, movie box, and the
// optional move of the movie box in front of the media data.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include "mp4/box_scope.hpp"
#include "mp4/m4a_writer.hpp"

namespace {

constexpr uint64_t U32_MAX = 0xFFFFFFFF;

// Gap left between the relocated movie box and the media data, so that a
// later tag editor can grow the movie box without moving the media again.
constexpr uint32_t RELOCATION_FREE_SPACE = 1024;

// The media data are moved in place, one block of this size at a time.
constexpr uint32_t RELOCATION_BLOCK = 2 * 1024 * 1024;

void add_itunsmpb(m4a_writer& writer)
{
    const m4a_track& track = writer.tracks[0];
    const uint64_t sample_count = track.duration - track.priming - track.padding;
    char text[128];
    std::snprintf(text, sizeof text,
                  " 00000000 %08" PRIX32 " %08" PRIX32 " %08" PRIX32 "%08" PRIX32
                  " 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
                  track.priming, track.padding, uint32_t(sample_count >> 32),
                  uint32_t(sample_count));
    writer.add_long_tag("iTunSMPB", text);
}

uint32_t average_bitrate(const m4a_track& track)
{
    uint64_t bytes = 0;
    for (const m4a_chunk_entry& chunk : track.chunks)
        bytes += chunk.size;
    double rate = 0.5 + 8.0 * double(bytes) * track.timescale / double(track.duration);
    if (!(rate < 4294967296.0))
        return std::numeric_limits<uint32_t>::max();
    return uint32_t(rate);
}

void shift_chunk_offsets(m4a_writer& writer, int64_t distance)
{
    for (m4a_track& track : writer.tracks)
        for (m4a_chunk_entry& chunk : track.chunks)
            chunk.offset += uint64_t(distance);
}

}  // namespace

void m4a_writer::patch_mdat_size()
{
    if (media_data_size + 8 > U32_MAX) {
        // The large header takes the place of the free box reserved by begin().
        seek(media_data_start - 16);
        put_u32(1);                       // size: see largesize
        put_fourcc(box_type("mdat"));     // type
        put_u64(media_data_size + 16);    // largesize
    } else {
        seek(media_data_start - 8);
        put_u32(uint32_t(media_data_size + 8));  // size; "mdat" follows already
    }
    seek(media_data_start + int64_t(media_data_size));
}

void m4a_writer::write_free_box(uint32_t n)
{
    int64_t start = tell();
    put_u32(n + 8);  // size
    put_fourcc(box_type("free"));
    if (n != 0)
        seek(start + int64_t(n) + 8);
}

int32_t m4a_writer::finalize(bool relocate)
{
    for (m4a_track& track : tracks) {
        if (track.duration != 0)
            track.avg_bitrate = average_bitrate(track);
    }
    flush_chunk();

    const m4a_track& track = tracks[0];
    if ((flags & M4A_FLAG_ITUNSMPB) && (track.priming || track.padding))
        add_itunsmpb(*this);

    patch_mdat_size();
    const uint32_t written_size = m4a_write_movie_box(*this);
    if (relocate)
        relocate_movie_box(written_size);
    return error;
}

// Moves the media data behind a copy of the movie box written right after
// ftyp. The file is complete (movie box at the end) before this starts.
void m4a_writer::relocate_movie_box(uint32_t written_size)
{
    // Without the buffer nothing is touched, not even the chunk offsets:
    // the file stays as it is, with the movie box at the end.
    std::unique_ptr<uint8_t[]> buffer;
    try {
        buffer = std::make_unique_for_overwrite<uint8_t[]>(RELOCATION_BLOCK);
    } catch (const std::bad_alloc&) {
        error = M4A_ERR_NOMEM;
        return;
    }

    // Measure the movie box at its new place: the larger offsets may turn
    // stco into co64, which grows it and shifts the offsets once more.
    shift_chunk_offsets(*this, int64_t(written_size) + RELOCATION_FREE_SPACE);
    m4a_io* const saved_io = io;
    m4a_null_sink sink;
    io = &sink;
    uint32_t size = m4a_write_movie_box(*this);
    if (size != written_size) {
        shift_chunk_offsets(*this, int64_t(size) - int64_t(written_size));
        sink.position = 0;
        size = m4a_write_movie_box(*this);
    }
    io = saved_io;

    // Copy from the end so that no byte is overwritten before it is read.
    const int64_t distance = int64_t(size) + RELOCATION_FREE_SPACE;
    const int64_t start = media_data_start;
    int64_t end = start + int64_t(media_data_size);
    while (end > start) {
        const int64_t block = std::max(start, end - int64_t(RELOCATION_BLOCK));
        const auto length = uint32_t(end - block);
        seek(block);
        if (io->read(buffer.get(), length) != int64_t(length)) {
            error = M4A_ERR_IO;  // never write what was not read
            if (end == start + int64_t(media_data_size)) {
                // Nothing has moved yet: the file is still complete with the
                // movie box at its end, and writing a movie box at 32 now
                // would overwrite media data.
                shift_chunk_offsets(*this, -distance);
                return;
            }
            break;
        }
        seek(block + distance);
        put_bytes(buffer.get(), length);
        end = block;
    }
    buffer.reset();

    media_data_start = start + distance;
    seek(media_data_start - 16);
    tell();  // only to notice a failing stream
    write_free_box(0);
    put_u32(0);  // mdat size, patched next
    put_fourcc(box_type("mdat"));
    patch_mdat_size();

    seek(32);  // right behind ftyp
    m4a_write_movie_box(*this);
    const int64_t position = tell();
    write_free_box(uint32_t(media_data_start - position - 24));
}
