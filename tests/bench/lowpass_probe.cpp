// Not a test: prints the low-pass libfdk-aac picks for AAC LC at the given
// CBR rates, for the tables of the manual page (scripts/measure-tables).
//   tamberlo_lowpass_probe <channels> <sample rate> <kbit/s>...
// One line per rate: "<kbit/s> <Hz>", or "<kbit/s> refused".
#include <cstdio>
#include <cstdlib>

#include "encoder/aac_encoder.hpp"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fputs("usage: tamberlo_lowpass_probe <channels> <sample rate> <kbit/s>...\n", stderr);
        return 1;
    }
    sample_format format;
    format.sample_type = PCM_SINT;
    format.channels_per_frame = static_cast<uint8_t>(std::atoi(argv[1]));
    format.sample_rate = static_cast<uint32_t>(std::atoi(argv[2]));
    format.bits_per_channel = 16;
    format.bytes_per_frame = static_cast<uint8_t>(2 * format.channels_per_frame);

    for (int i = 3; i < argc; ++i) {
        const unsigned kbits = static_cast<unsigned>(std::atoi(argv[i]));
        encoder_params params;  // AAC LC, the library's own bandwidth
        params.bitrate = kbits * 1000;
        params.afterburner = 1;  // the program's default
        params.sbr_signaling = 1;  // what the driver sets for M4A output
        aac_encoder encoder;
        if (aac_encoder_init(encoder, params, format) < 0)
            std::printf("%u refused\n", kbits);
        else
            std::printf("%u %u\n", kbits, encoder_bandwidth(encoder));
    }
    return 0;
}
