#include "encoder/aac_encoder.hpp"

#include <array>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

namespace {

struct channel_mode_row {
    uint32_t mask;
    CHANNEL_MODE mode;
};

// Exact WAVE channel masks the encoder accepts, and the mode each one becomes.
constexpr std::array<channel_mode_row, 10> channel_mode_table{{
    {0x4, MODE_1},                     // FC
    {0x3, MODE_2},                     // FL FR
    {0x7, MODE_1_2},                   // FL FR FC
    {0x107, MODE_1_2_1},               // FL FR FC BC
    {0x37, MODE_1_2_2},                // FL FR FC BL BR
    {0x607, MODE_1_2_2},               // FL FR FC SL SR
    {0x3F, MODE_1_2_2_1},              // FL FR FC LFE BL BR
    {0x60F, MODE_1_2_2_1},             // FL FR FC LFE SL SR
    {0xFF, MODE_1_2_2_2_1},            // FL FR FC LFE BL BR FLC FRC
    {0x63F, MODE_7_1_REAR_SURROUND},   // FL FR FC LFE BL BR SL SR
}};

// Masks assumed for inputs that carry none, by channel count 1..8.
constexpr std::array<uint32_t, 8> default_mask_table{
    0x4, 0x3, 0x7, 0, 0x37, 0x3F, 0, 0x63F,
};

// Each output byte budget per coded channel: the largest AAC frame of one channel.
constexpr uint32_t MAX_FRAME_BYTES_PER_CHANNEL = 768;

// Reports a refused setting and closes the half-configured encoder.
int fail(HANDLE_AACENCODER& handle, const char* message)
{
    std::fputs(message, stderr);
    if (handle)
        aacEncClose(&handle);
    return -1;
}

bool set(HANDLE_AACENCODER handle, AACENC_PARAM param, uint32_t value)
{
    return aacEncoder_SetParam(handle, param, value) == AACENC_OK;
}

} // namespace

void aac_encoder::close()
{
    if (handle)
        aacEncClose(&handle);
}

LIB_INFO encoder_lib_info()
{
    // The library fills one entry per module it has; size the table by its
    // own module count so it can never write past the end.
    std::array<LIB_INFO, FDK_MODULE_LAST> modules{};
    for (LIB_INFO& info : modules)
        info.module_id = FDK_NONE;
    LIB_INFO found{};
    if (aacEncGetLibInfo(modules.data()) == AACENC_OK) {
        for (const LIB_INFO& info : modules) {
            if (info.module_id == FDK_AACENC) {
                found = info;
                break;
            }
        }
    }
    return found;
}

uint32_t default_channel_masks(unsigned channels)
{
    if (channels < 1 || channels > default_mask_table.size())
        return 0;
    return default_mask_table[channels - 1];
}

CHANNEL_MODE encoder_channel_mode(uint32_t mask)
{
    for (const channel_mode_row& row : channel_mode_table)
        if (row.mask == mask)
            return row.mode;
    return MODE_INVALID;
}

int aac_encoder_init(aac_encoder& encoder, const encoder_params& params,
                     const sample_format& format)
{
    HANDLE_AACENCODER& handle = encoder.handle;
    encoder.close();
    LIB_INFO lib = encoder_lib_info();

    uint32_t mask = format.channel_mask;
    if (format.channels_per_frame > 8)
        return fail(handle, "ERROR: unsupported channel layout\n");
    if (mask == 0)
        mask = default_channel_masks(format.channels_per_frame);
    CHANNEL_MODE mode = encoder_channel_mode(mask);
    if (mode == MODE_INVALID)
        return fail(handle, "ERROR: unsupported channel layout\n");

    if (aacEncOpen(&handle, 0, 0) != AACENC_OK) {
        handle = nullptr;
        return fail(handle, "ERROR: aacEncOpen() failed\n");
    }
    if (!set(handle, AACENC_AOT, params.profile ? params.profile : 2))
        return fail(handle, "ERROR: unsupported profile\n");
    if (params.bitrate_mode == 0) {
        set(handle, AACENC_BITRATE, params.bitrate);
    } else if (!set(handle, AACENC_BITRATEMODE, params.bitrate_mode)) {
        return fail(handle, "ERROR: unsupported bitrate mode\n");
    }
    // The library accepts a rate of 0 here and then divides by it while
    // initialising; never hand it one.
    if (format.sample_rate == 0 || !set(handle, AACENC_SAMPLERATE, format.sample_rate))
        return fail(handle, "ERROR: unsupported sample rate\n");
    if (!set(handle, AACENC_CHANNELMODE, static_cast<uint32_t>(mode)))
        return fail(handle, "ERROR: unsupported channel mode\n");
    // The library reads the bandwidth as a signed number and aborts on a
    // negative one; nothing that large is a bandwidth.
    if (params.bandwidth > uint32_t(std::numeric_limits<int32_t>::max()))
        return fail(handle, "ERROR: unsupported bandwidth\n");
    set(handle, AACENC_BANDWIDTH, params.bandwidth);
    set(handle, AACENC_CHANNELORDER, 1);  // samples arrive in WAV channel order
    set(handle, AACENC_AFTERBURNER, params.afterburner ? 1 : 0);
    set(handle, AACENC_SBR_MODE, static_cast<uint32_t>(params.lowdelay_sbr));
    if (lib.version > 0x03040000)
        set(handle, AACENC_SBR_RATIO, params.sbr_ratio);
    if (!set(handle, AACENC_TRANSMUX, params.transport_format))
        return fail(handle, "ERROR: unsupported transport format\n");
    if (!set(handle, AACENC_SIGNALING_MODE, params.sbr_signaling))
        return fail(handle, "ERROR: failed to set SBR signaling mode\n");
    if (params.adts_crc_check)
        set(handle, AACENC_PROTECTION, 1);
    if (params.header_period)
        set(handle, AACENC_HEADER_PERIOD, params.header_period);

    if (aacEncEncode(handle, nullptr, nullptr, nullptr, nullptr) != AACENC_OK)
        return fail(handle, "ERROR: encoder initialization failed\n");
    encoder.info = AACENC_InfoStruct{};
    if (aacEncInfo(handle, &encoder.info) != AACENC_OK)
        return fail(handle, "ERROR: cannot retrieve encoder info\n");
    return 0;
}

int64_t aac_encoder_encode(aac_encoder& encoder, const sample_format& format,
                           const int16_t* pcm, uint32_t frames, encoded_frame& out)
{
    const uint32_t channels = format.channels_per_frame;
    const INT samples = static_cast<INT>(frames * channels);
    const uint32_t required =
        aacEncoder_GetParam(encoder.handle, AACENC_CHANNELMODE) * MAX_FRAME_BYTES_PER_CHANNEL;
    if (out.data.size() < required) {
        try {
            out.data.resize(required);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }

    void* in_ptr = const_cast<int16_t*>(pcm);
    INT in_id = IN_AUDIO_DATA;
    INT in_size = samples * 2;
    INT in_el_size = 2;
    AACENC_BufDesc in_desc{1, &in_ptr, &in_id, &in_size, &in_el_size};

    void* out_ptr = out.data.data();
    INT out_id = OUT_BITSTREAM_DATA;
    INT out_size = static_cast<INT>(required);
    INT out_el_size = 1;
    AACENC_BufDesc out_desc{1, &out_ptr, &out_id, &out_size, &out_el_size};

    AACENC_InArgs in_args{};
    in_args.numInSamples = samples ? samples : -1;  // -1 asks the encoder to flush
    AACENC_OutArgs out_args{};

    AACENC_ERROR result = aacEncEncode(encoder.handle, &in_desc, &out_desc, &in_args, &out_args);
    if (result != AACENC_OK && result != AACENC_ENCODE_EOF) {
        std::fputs("ERROR: aacEncEncode() failed\n", stderr);
        return -1;
    }
    out.size = static_cast<uint32_t>(out_args.numOutBytes);
    return channels ? out_args.numInSamples / static_cast<INT>(channels) : 0;
}

uint32_t encoder_bandwidth(const aac_encoder& encoder)
{
    return aacEncoder_GetParam(encoder.handle, AACENC_BANDWIDTH);
}

std::string encoder_rate_control_text(const encoder_params& params, const aac_encoder& encoder)
{
    if (params.bitrate_mode)
        return "VBR mode " + std::to_string(params.bitrate_mode);
    return "CBR " + std::to_string(aacEncoder_GetParam(encoder.handle, AACENC_BITRATE) / 1000) +
           "kbps";
}
