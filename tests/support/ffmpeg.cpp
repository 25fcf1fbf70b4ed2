/*
 * Runs the ffprobe and ffmpeg tools as child processes and turns their standard output into
 * structs: JSON into stream and container facts, raw bytes into PCM. Decoding probes first,
 * because headerless samples carry no rate or channel count of their own. A failed run gives an
 * empty optional plus a reason in *error, while a field that is merely absent becomes an empty
 * string or -1.
 */
#include "ffmpeg.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

#include "process.hpp"

namespace test_support {

namespace {

void set_error(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
}

// ffprobe prints numbers as strings ("44100") or numbers depending on field.
std::string text_of(const nlohmann::json& object, const char* key)
{
    // A missing key and a JSON null both give an empty string; a number such as 2 is dumped as
    // "2".
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Going through text lets "44100" and 44100 take the same path. Missing, "N/A", non-numeric and
// out-of-range values all end as -1.
int64_t integer_of(const nlohmann::json& object, const char* key)
{
    std::string text = text_of(object, key);
    if (text.empty() || text == "N/A")
        return -1;
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return -1;
    }
}

double real_of(const nlohmann::json& object, const char* key)
{
    std::string text = text_of(object, key);
    if (text.empty() || text == "N/A")
        return -1;
    try {
        return std::stod(text);
    } catch (const std::exception&) {
        return -1;
    }
}

std::map<std::string, std::string> tags_of(const nlohmann::json& object)
{
    std::map<std::string, std::string> tags;
    auto it = object.find("tags");
    // Tags that are not strings are kept as their JSON text, so a numeric tag is not lost.
    if (it != object.end() && it->is_object())
        for (const auto& [key, value] : it->items())
            tags[key] = value.is_string() ? value.get<std::string>() : value.dump();
    return tags;
}

}  // namespace

// The pointer refers into streams, so it holds only while this object lives and the vector is
// unchanged.
const ffprobe_stream* ffprobe_info::audio() const
{
    for (const auto& stream : streams)
        if (stream.codec_type == "audio")
            return &stream;
    return nullptr;
}

std::optional<ffprobe_info> ffprobe(const std::string& path, std::string* error)
{
    auto run = run_process({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path});
    if (!run.exited_with(0)) {
        set_error(error, "ffprobe failed: " + run.err);
        return std::nullopt;
    }
    // The false argument turns off exceptions: bad JSON yields a discarded value, tested next.
    nlohmann::json doc = nlohmann::json::parse(run.out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        set_error(error, "ffprobe printed no JSON: " + run.out);
        return std::nullopt;
    }
    ffprobe_info info;
    // Without a streams array the probe still succeeds with an empty list, and audio() then
    // returns nullptr.
    if (auto streams = doc.find("streams"); streams != doc.end() && streams->is_array()) {
        for (const auto& s : *streams) {
            ffprobe_stream stream;
            stream.codec_type = text_of(s, "codec_type");
            stream.codec_name = text_of(s, "codec_name");
            stream.profile = text_of(s, "profile");
            stream.sample_rate = static_cast<int>(integer_of(s, "sample_rate"));
            stream.channels = static_cast<int>(integer_of(s, "channels"));
            stream.channel_layout = text_of(s, "channel_layout");
            stream.time_base = text_of(s, "time_base");
            stream.duration = text_of(s, "duration");
            stream.duration_seconds = real_of(s, "duration");
            stream.duration_ts = integer_of(s, "duration_ts");
            stream.nb_frames = integer_of(s, "nb_frames");
            stream.bit_rate = integer_of(s, "bit_rate");
            stream.tags = tags_of(s);
            info.streams.push_back(std::move(stream));
        }
    }
    if (auto format = doc.find("format"); format != doc.end() && format->is_object()) {
        info.format_name = text_of(*format, "format_name");
        info.format_duration = real_of(*format, "duration");
        info.tags = tags_of(*format);
    }
    return info;
}

std::optional<pcm16> ffmpeg_decode(const std::string& path, std::string* error)
{
    auto info = ffprobe(path, error);
    if (!info)
        return std::nullopt;
    const ffprobe_stream* audio = info->audio();
    // An absent rate or channel count arrives here as -1, so one test rejects it together with 0.
    if (!audio || audio->sample_rate <= 0 || audio->channels <= 0) {
        set_error(error, "no audio stream with a rate and channel count in " + path);
        return std::nullopt;
    }
    // 0:a:0 picks the first audio stream, the same one audio() returns. No rate or channel option
    // is given, so the probed values describe the output.
    auto run = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le",
                            "-acodec", "pcm_s16le", "-"});
    if (!run.exited_with(0)) {
        set_error(error, "ffmpeg failed: " + run.err);
        return std::nullopt;
    }
    pcm16 pcm;
    pcm.rate = audio->sample_rate;
    pcm.channels = audio->channels;
    // Two bytes make a sample and an odd last byte is dropped: 4097 bytes give 2048 samples, and
    // 4096 bytes are copied.
    pcm.samples.resize(run.out.size() / 2);
    if (!pcm.samples.empty())  // an empty decode has no buffer to copy into
        std::memcpy(pcm.samples.data(), run.out.data(), pcm.samples.size() * 2);  // s16le on a little-endian host
    return pcm;
}

}  // namespace test_support
