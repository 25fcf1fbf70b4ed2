// The M4A writer driven by arbitrary sample sizes, items and gapless
// values; the file read back must hold every sample where its tables say.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

namespace {

// Turns the input into one complete writing session and checks the result against what went in.
// Track settings are drawn first, then samples, then gapless values and items, all from one
// FuzzedDataProvider, so samples that use up the input leave none for items. Each sample is also
// kept in memory, and the file read back must show the same sizes, the same bytes and as many
// items as the writer holds.
constexpr std::array<uint32_t, 6> TIMESCALES = {8000, 22050, 44100, 48000, 96000, 11025};
constexpr std::array<uint32_t, 5> FRAME_DURATIONS = {1024, 2048, 960, 480, 512};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    memory_io io;
    writer_setup setup;
    setup.timescale = in.PickValueInArray(TIMESCALES);
    setup.frame_duration = in.PickValueInArray(FRAME_DURATIONS);
    setup.flags = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    setup.bitrate_mode = in.ConsumeIntegralInRange<uint32_t>(0, 5);
    const bool relocate = in.ConsumeBool();
    auto writer = started_writer(io, setup);
    writer->tracks[0].channel_count = in.ConsumeIntegralInRange<uint16_t>(1, 8);

    std::vector<std::vector<uint8_t>> samples;
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 3000);
    for (uint32_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        // Mostly frame-sized, sometimes large enough to cross chunk limits.
        const uint32_t length = in.ConsumeIntegralInRange(0, 15) != 0
                                    ? in.ConsumeIntegralInRange<uint32_t>(1, 800)
                                    : in.ConsumeIntegralInRange<uint32_t>(1, 70000);
        // The index marks the content, so bytes read from a wrong offset show up: i = 300 fills
        // the sample with 0x2C and puts 1 in front. The length is at least 1, which sample[0]
        // needs.
        std::vector<uint8_t> sample(length, uint8_t(i));
        sample[0] = uint8_t(i >> 8);
        FUZZ_CHECK(writer->write_sample(sample) == 0);
        // Moved only after the write, because write_sample would otherwise be handed an emptied
        // vector.
        samples.push_back(std::move(sample));
    }
    writer->set_gapless(in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>());
    // The loop ends because each round takes bytes for its code while some remain; once they run
    // out, further draws give 0 or an empty string.
    while (in.remaining_bytes() > 0) {
        const uint32_t code = in.ConsumeIntegral<uint32_t>();
        switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            writer->add_text_item(code, in.ConsumeRandomLengthString(300));
            break;
        case 1: {
            const std::string name = in.ConsumeRandomLengthString(40);
            writer->add_long_tag(name, in.ConsumeRandomLengthString(300));
            break;
        }
        default: {
            const std::vector<uint8_t> value =
                in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 300));
            writer->add_item(code, in.ConsumeIntegral<uint8_t>(), value);
            break;
        }
        }
    }

    const auto file = fuzz::finalize_and_read(*writer, io, relocate);
    FUZZ_CHECK(file.sample_sizes.size() == samples.size());
    FUZZ_CHECK(file.access_units.size() == samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        FUZZ_CHECK(file.sample_sizes[i] == samples[i].size());
        FUZZ_CHECK(file.access_units[i] == samples[i]);
    }
    FUZZ_CHECK(file.items.size() == writer->items.size());
    return 0;
}
