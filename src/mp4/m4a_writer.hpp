// MPEG-4 audio file writer: one AAC track, iTunes-style metadata, gapless
// information. All output goes through an m4a_io; errors are sticky.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int32_t M4A_ERR_IO = -1;
inline constexpr int32_t M4A_ERR_NOMEM = -2;

inline constexpr uint32_t M4A_FLAG_ITUNSMPB = 1;   // write the iTunSMPB long tag
inline constexpr uint32_t M4A_FLAG_EDIT_LIST = 2;  // write edts/elst and sbgp/sgpd

// Byte sink of the writer. seek origin is always 0 (from the start).
class m4a_io {
public:
    virtual ~m4a_io() = default;
    virtual int64_t read(void* buffer, uint32_t nbytes) = 0;       // negative on failure
    virtual int write(const void* buffer, uint32_t nbytes) = 0;    // negative on failure
    virtual int seek(int64_t offset, int origin) = 0;              // negative on failure
    virtual int64_t tell() = 0;                                    // negative on failure
};

// Counts positions without storing bytes: measures the movie box.
class m4a_null_sink final : public m4a_io {
public:
    int64_t read(void*, uint32_t) override { return -1; }
    int write(const void*, uint32_t nbytes) override
    {
        position += nbytes;
        return 0;
    }
    int seek(int64_t offset, int) override
    {
        position = offset;
        return 0;
    }
    int64_t tell() override { return position; }

    int64_t position = 0;
};

struct m4a_sample_entry {
    uint32_t size = 0;      // bytes of the encoded frame
    uint32_t duration = 0;  // track timescale units
};

struct m4a_chunk_entry {
    uint64_t offset = 0;    // file offset, set when the chunk is written
    uint32_t size = 0;
    uint32_t sample_count = 0;
    uint32_t duration = 0;
};

struct m4a_item {
    uint32_t code = 0;          // ilst child type, e.g. 0xA9746F6F, "covr", "----"
    std::string name;           // "----" items only
    uint32_t data_type = 0;     // only the low byte reaches the file
    std::vector<uint8_t> value; // value_length is value.size()
};

struct m4a_track {
    uint32_t sample_entry_type = 0;  // "mp4a"
    uint32_t timescale = 0;
    uint16_t channel_count = 2;
    uint64_t creation_time = 0;      // seconds since 1904
    uint64_t modification_time = 0;
    uint64_t duration = 0;
    uint32_t frame_duration = 0;
    uint32_t priming = 0;
    uint32_t padding = 0;
    std::vector<uint8_t> decoder_config;
    uint32_t max_sample_size = 0;
    uint32_t max_bitrate = 0;
    uint32_t avg_bitrate = 0;
    uint32_t bitrate_mode = 0;
    std::vector<m4a_sample_entry> samples;
    std::vector<m4a_chunk_entry> chunks;
    std::vector<uint8_t> chunk_buffer;  // bytes of the chunk not yet written
    uint32_t chunk_used = 0;            // used length of chunk_buffer
};

class m4a_writer {
public:
    // m4a_writer_create: nullptr when memory is short. io is not owned and
    // must outlive the writer. The creation times are the current time.
    static std::unique_ptr<m4a_writer> create(m4a_io& io, uint32_t timescale);

    // Sets the context's and the track's creation and modification times
    // (seconds since 1904), for reproducible output.
    void set_creation_time(uint64_t seconds_since_1904);

    void set_decoder_config(std::span<const uint8_t> config);
    void begin();
    int write_sample(std::span<const uint8_t> data);  // 0, or -1 after a message
    void set_gapless(uint32_t priming, uint32_t padding);

    int add_item(uint32_t code, uint32_t data_type, std::span<const uint8_t> value);
    void add_text_item(uint32_t code, std::string_view text);
    int add_long_tag(std::string_view name, std::string_view value);

    int32_t finalize(bool relocate);  // returns the error state
    void flush_chunk();               // m4a_writer_flush_chunk

    // Finalization steps: the final mdat header (leaves the position at the
    // end of the media data) and a free box of n payload bytes at the
    // current position whose payload is left as it is in the file.
    void patch_mdat_size();
    void write_free_box(uint32_t n);

    // The context, as the driver and the box writers see it.
    uint32_t timescale = 0;
    uint64_t creation_time = 0;
    uint64_t modification_time = 0;
    int64_t media_data_start = 0;
    uint64_t media_data_size = 0;
    uint32_t flags = 0;
    int32_t error = 0;
    std::vector<m4a_item> items;
    m4a_io* io = nullptr;
    uint16_t track_count = 1;
    std::vector<m4a_track> tracks;  // exactly one

    // Field helpers shared by the box writers: sticky errors, quiet writes.
    void put_bytes(const void* data, uint32_t size);
    void put_u8(uint8_t value);
    void put_u16(uint16_t value);
    void put_u24(uint32_t value);
    void put_u32(uint32_t value);
    void put_u64(uint64_t value);
    void put_fourcc(uint32_t code);
    int64_t tell();
    void seek(int64_t offset);
    int64_t open_box(uint32_t type);       // returns the box start
    uint32_t box_fixup(int64_t start);     // m4a_box_fixup

private:
    // Only create makes writers; the key lets it use make_unique.
    struct passkey {
        explicit passkey() = default;
    };
    void relocate_movie_box(uint32_t written_size);
    // Replaces the value of item, or appends a new item when it is end().
    int store_item(std::vector<m4a_item>::iterator item, uint32_t code, std::string_view name,
                   uint32_t data_type, std::span<const uint8_t> value);

public:
    explicit m4a_writer(passkey) {}
};

// Writes moov at the current position; returns its size.
uint32_t m4a_write_movie_box(m4a_writer& writer);
