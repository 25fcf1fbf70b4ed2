// Writes the seed corpus of every harness: small valid inputs of each kind,
// made here so that no binary seed is kept in the repository.
// Usage: make_seeds <directory>; makes <directory>/<harness>/<n>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/aiff_fixture.hpp"
#include "support/caf_fixture.hpp"
#include "support/flac_fixture.hpp"
#include "support/wav_fixture.hpp"

namespace {

using wav_fixture::bytes;
namespace fs = std::filesystem;

// Builds small audio files with the test fixtures, adds hand-written option, JSON and tag inputs,
// and stores each as a numbered file in the directory of the harness that reads it. The *_files
// functions return whole files; main puts the mode byte in front that the reader harnesses strip
// off, and seeds picks the file name. The bytes must follow each harness's own input layout, so a
// change to how a harness reads its first bytes or orders its tables calls for a change here.
bytes ramp(size_t n)
{
    bytes out(n);
    // The step 37 is odd, so the values 11, 48, 85 and so on run through all 256 bytes before one
    // repeats, and a shifted read is easy to tell.
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(i * 37 + 11);
    return out;
}

// A NUL inside a std::string argument is kept, because its view carries the length; the json_tags
// and write_tag seeds rely on that for their separators.
bytes text(std::string_view s)
{
    return bytes(s.begin(), s.end());
}

// Deterministic noise, for the harnesses that take their decisions from
// the bytes.
bytes noise(size_t n, uint32_t seed)
{
    bytes out(n);
    for (auto& b : out) {
        // A linear congruential step that wraps modulo 2^32. The output is the top byte, since the
        // low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return out;
}

std::vector<bytes> wave_files()
{
    using namespace wav_fixture;
    std::vector<bytes> files;
    files.push_back(builder().fmt(pcm(2, 44100, 16)).data(ramp(400)).build());
    // 101 bytes of 8-bit mono make a data chunk of odd size, the case in which RIFF calls for a
    // pad byte.
    files.push_back(builder().fmt(pcm(1, 8000, 8)).data(ramp(101)).build());
    files.push_back(builder().fmt(pcm(6, 48000, 24)).data(ramp(36 * 10)).build());
    files.push_back(builder().fmt(ieee_float(2, 96000, 32)).data(ramp(8 * 20)).build());
    files.push_back(builder().fmt(ieee_float(1, 22050, 64)).data(ramp(8 * 20)).build());
    files.push_back(builder()
                        .fmt(extensible(2, 44100, 32, 24, 0x3))
                        .chunk("LIST", text("INFOINAM\x04\0\0\0abc"))
                        .data(ramp(8 * 30))
                        .build());
    // The mask 0x63F has eight bits set, one for each of the eight channels.
    files.push_back(builder().fmt(extensible(8, 48000, 32, 32, 0x63F, true)).data(ramp(32 * 4)).build());
    // The 32-bit size field of an RF64 data chunk holds 0xFFFFFFFF, so the real length has to come
    // from ds64: 200 bytes, or 50 frames of 4 bytes.
    bytes samples = ramp(4 * 50);
    files.push_back(builder("RF64")
                        .ds64(36 + 8 + 16 + 8 + samples.size(), samples.size(), 50)
                        .fmt(pcm(2, 44100, 16))
                        .data(samples, 0xFFFFFFFF)
                        .build());
    // Unknown length: the data size is zero, as a pipe writer leaves it.
    files.push_back(builder().fmt(pcm(2, 44100, 16)).data(ramp(80), 0).build());
    return files;
}

std::vector<bytes> caf_files()
{
    using namespace caf_fixture;
    std::vector<bytes> files;
    files.push_back(builder().desc(lpcm(2, 44100, 16)).data(ramp(400)).build());
    files.push_back(builder().desc(lpcm(1, 8000, 24, 0)).info({{"title", "T"}, {"artist", "A"}})
                        .data(ramp(3 * 40)).build());
    // Here the info entries follow the samples, while the file before has them in front, so both
    // places are covered.
    files.push_back(builder().desc(lpcm(2, 48000, 32, FLAG_FLOAT | FLAG_LITTLE_ENDIAN))
                        .data(ramp(8 * 20)).info({{"track number", "3/12"}}).build());
    files.push_back(builder().desc(lpcm(1, 96000, 64, FLAG_FLOAT)).data(ramp(8 * 10)).build());
    files.push_back(builder().desc(lpcm(6, 48000, 16)).chan(0x790006).data(ramp(12 * 10)).build());
    files.push_back(builder().desc(lpcm(6, 48000, 16)).chan(LAYOUT_BITMAP, 0x3F).data(ramp(12 * 10)).build());
    // The channels are described as 3, 1, 2 and not in rising order; caf_reader requires the
    // channel map to be a permutation whatever the description says.
    files.push_back(builder().desc(lpcm(3, 44100, 16)).chan_descriptions({3, 1, 2}).data(ramp(6 * 10)).build());
    // Open-ended data, as a pipe writer leaves it.
    files.push_back(builder().desc(lpcm(2, 44100, 16)).data(ramp(80), -1).build());
    return files;
}

std::vector<bytes> aiff_files()
{
    using namespace aiff_fixture;
    std::vector<bytes> files;
    // The frame count given to comm has to agree with the sound bytes: 100 frames of 2 channels at
    // 16 bits are 400 bytes, and 10 frames of 6 channels at 24 bits are 180.
    files.push_back(builder().comm(comm(2, 16, 100)).ssnd(ramp(400)).build());
    files.push_back(builder().text("NAME", "a title").comm(comm(1, 8, 101, 8000)).ssnd(ramp(101))
                        .text("AUTH", "someone").build());
    files.push_back(builder().comm(comm(6, 24, 10, 48000)).ssnd(ramp(180), 4).build());
    files.push_back(builder("AIFC").comm(comm(2, 16, 50, 44100, "sowt")).ssnd(ramp(200)).build());
    files.push_back(builder("AIFC").comm(comm(2, 32, 20, 96000, "fl32")).ssnd(ramp(160)).build());
    files.push_back(builder("AIFC").comm(comm(1, 64, 10, 22050, "fl64")).text("ANNO", "note")
                        .ssnd(ramp(80)).build());
    return files;
}

// FLAC streams come from the flac tool; the directory holds its scratch files.
std::vector<bytes> flac_files(const fs::path& scratch)
{
    using namespace flac_fixture;
    fs::create_directories(scratch);
    // Each stream reuses these two names, so a result must be read before the next one is encoded.
    const std::string wav = (scratch / "in.wav").string(), flac = (scratch / "out.flac").string();
    const std::string cover = (scratch / "cover.png").string();
    // Only the PNG signature and the start of the IHDR chunk; there is no image behind it.
    write_file(cover, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
    struct stream {
        audio pcm;
        std::vector<std::string> args;
    };
    // The lengths are no multiples of the block size, so each stream ends in a short block: 2000
    // samples in blocks of 576 leave 272 for the last.
    const stream streams[] = {
        {make_audio(44100, 2, 16, 2000), {"-b", "576", "-T", "TITLE=a title", "-T", "ARTIST=someone",
                                          "-T", "TRACKNUMBER=3", "-T", "TRACKTOTAL=12",
                                          "--picture=3|image/png|front|1x1x24|" + cover}},
        {make_audio(48000, 1, 24, 1500), {"-b", "256", "--picture=4|image/png|back|1x1x24|" + cover}},
        {make_audio(8000, 6, 8, 600), {"-b", "192"}},
        {make_audio(96000, 2, 20, 800), {"-b", "384", "--no-padding"}},
    };
    std::vector<bytes> files;
    for (const stream& s : streams) {
        write_file(wav, wav_image(s.pcm, s.pcm.channels == 6 ? 0x3F : 0));
        // A returned string is the reason for a failure. The stream is then skipped, since the
        // output path could still hold the one before it.
        if (auto why = encode_file(wav, flac, s.args)) {
            std::fprintf(stderr, "make_seeds: no FLAC seed: %s\n", why->c_str());
            continue;
        }
        files.push_back(read_file(flac));
    }
    if (auto why = encode_piped(make_audio(22050, 2, 16, 1000), flac))
        std::fprintf(stderr, "make_seeds: no FLAC seed: %s\n", why->c_str());
    else
        files.push_back(read_file(flac));
    // The scratch directory lies inside the corpus root, next to the harness directories, and must
    // not stay there.
    fs::remove_all(scratch);
    return files;
}

// Numbers the files of each harness separately. The counts live only in this object, so a new run
// starts at 0 again and reuses the same names.
class seeds {
public:
    explicit seeds(fs::path root) : root_(std::move(root)) {}

    void add(const std::string& harness, const bytes& contents)
    {
        fs::path dir = root_ / harness;
        fs::create_directories(dir);
        // operator[] creates a missing count as 0, so the first seed of a harness is named 0.
        wav_fixture::write_file((dir / std::to_string(count_[harness]++)).string(), contents);
    }
    // Puts one leading byte, a mode or a code index, before the contents.
    void add(const std::string& harness, uint8_t first, const bytes& rest)
    {
        bytes contents{first};
        contents.insert(contents.end(), rest.begin(), rest.end());
        add(harness, contents);
    }

private:
    fs::path root_;
    std::map<std::string, int> count_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 1;
    seeds out{argv[1]};

    const std::vector<bytes> waves = wave_files();
    for (size_t i = 0; i < waves.size(); ++i) {
        // The index runs through the low three mode bits: file 5 is read as a seekable stream (bit
        // 0) in pieces of at most 7 bytes (bit 2). The fixed mode 1 then gives each file a plain
        // seekable read as well.
        out.add("wave_reader", uint8_t(i % 8), waves[i]);
        out.add("wave_reader", uint8_t(1), waves[i]);
        // Kept below 4, because bit 2 would make open_input take the first three file bytes as a
        // raw description.
        out.add("open_input", uint8_t(i % 4), waves[i]);
    }
    const std::vector<bytes> cafs = caf_files();
    for (size_t i = 0; i < cafs.size(); ++i) {
        out.add("caf_reader", uint8_t(i % 8), cafs[i]);
        // Mode 3 is a seekable stream with the tag callback set.
        out.add("caf_reader", uint8_t(3), cafs[i]);
        out.add("open_input", uint8_t(i % 4), cafs[i]);
    }
    const std::vector<bytes> aiffs = aiff_files();
    for (size_t i = 0; i < aiffs.size(); ++i) {
        // Six files give only modes 0 to 5, so the tag mapper on bit 3 is switched on by the fixed
        // mode 9 alone.
        out.add("aiff_reader", uint8_t(i % 16), aiffs[i]);
        out.add("aiff_reader", uint8_t(9), aiffs[i]);
        out.add("open_input", uint8_t(i % 4), aiffs[i]);
    }
    const std::vector<bytes> flacs = flac_files(fs::path(argv[1]) / "scratch");
    for (size_t i = 0; i < flacs.size(); ++i) {
        out.add("flac_reader", uint8_t(i % 8), flacs[i]);
        out.add("flac_reader", uint8_t(3), flacs[i]);
        out.add("open_input", uint8_t(i % 2), flacs[i]);
    }
    // One channel gives mode 5, raw input through a pipe; 2 and 6 give mode 4, a file. The rate
    // byte 6 means 8000 * (1 + 6) = 56000, and no samples follow the description.
    for (uint8_t channels : {1, 2, 6})
        out.add("open_input", uint8_t(4 | (channels & 1)), bytes{channels, 6, uint8_t(channels * 3)});
    // In open_input the 5 becomes 8000 * (1 + 5) = 48000 and the 8 selects F32L; the 128 bytes
    // after them are 16 frames.
    out.add("open_input", 4, [] {
        bytes b{2, 5, 8};  // two channels, 48 kHz, float
        bytes pcm = ramp(8 * 16);
        b.insert(b.end(), pcm.begin(), pcm.end());
        return b;
    }());

    for (const char* spec : {"S16L", "s16b", "U8", "u24B", "F32", "f64l", "S32B", "s20"})
        out.add("raw_format", text(spec));

    // Argument vectors: words separated by NUL bytes.
    const std::vector<std::vector<std::string>> command_lines = {
        {"-p", "2", "-b", "128", "in.wav"},
        {"--title", "t", "--artist", "a", "--track", "3/12", "--disk", "1/2", "in.wav"},
        {"--tag", "cpil:1", "--tag", "tmpo:120", "--long-tag", "key:value", "in.wav"},
        {"--tag-from-file", "covr:p", "--tag-from-file", "\xA9lyr:t", "-o", "out.m4a", "in.wav"},
        {"-R", "--raw-channels", "2", "--raw-rate", "48000", "--raw-format", "S24B", "-"},
        {"-f", "2", "-C", "-P", "10", "-G", "2", "--moov-before-mdat", "in.wav"},
        {"--tag-from-json", "t?a.b", "--date", "2024", "--genre", "Jazz", "in.wav"},
        {"-h"},
    };
    // The program name is left out because tag_options adds it. The names t and p are the files
    // which that harness writes at start-up.
    for (const auto& words : command_lines) {
        bytes joined;
        for (const std::string& word : words) {
            // A NUL goes between words only; the harness takes what is left after the last NUL as
            // the final word.
            if (!joined.empty())
                joined.push_back(0);
            joined.insert(joined.end(), word.begin(), word.end());
        }
        out.add("tag_options", joined);
    }

    out.add("json_tags", text(R"({"title":"T","artist":"A","album":"B","track":"3","totaltracks":12,)"
                              R"("disc":"1/2","date":2024,"compilation":true,"comment":null})"));
    // The part after the NUL is the dotted path to the object that holds the tags.
    out.add("json_tags", text(std::string(R"({"format":{"tags":{"TITLE":"x","Genre":"Pop"}}})") +
                              '\0' + "format.tags"));
    out.add("json_tags", text(R"([1,2,3])"));
    out.add("json_tags", text(R"({"a":{"b":[{"c":"\u00e9\ud83d\ude00"}]},"n":-1.5e300})"));

    // write_tag: code index, name, NUL, value.
    const std::pair<uint8_t, std::string> tag_seeds[] = {
        {0, "3/12"}, {1, "1/2"}, {2, "17"}, {3, "120"}, {5, "1"}, {11, "4294967295"},
        {18, "-9223372036854775808"}, {20, "a title"}, {23, "http://x"}};
    // The number is an index into the CODES table of write_tag, for example 0 for trkn and 18 for
    // plID, so the two must change together. The leading NUL makes the name empty.
    for (const auto& [code, value] : tag_seeds)
        out.add("write_tag", code, text(std::string(1, '\0') + value));
    out.add("write_tag", 22, text(std::string("iTunNORM") + '\0' + " 00000000"));
    const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // The leading NUL ends an empty name. Without it the first zero inside the PNG header would be
    // taken as the end of the name, and the signature would be lost from the value.
    bytes cover{0};
    cover.insert(cover.end(), std::begin(png), std::end(png));
    out.add("write_tag", 19, cover);
    out.add("write_tag", 19, bytes{0, 0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'});
    out.add("write_tag", 19, text(std::string(1, '\0') + "GIF89a"));

    // The length doubles as the seed, so each size gets its own bytes and they are the same in
    // every run.
    for (size_t n : {8, 32, 200, 1000, 4000})
        out.add("m4a_writer", noise(n, uint32_t(n)));
    return 0;
}
