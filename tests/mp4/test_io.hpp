// Byte sinks and a box finder for the writer tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mp4/m4a_writer.hpp"

// A file in memory. Optionally behaves like a full device (writes past
// `capacity` fail), a stream whose reads fail or come up short, or one whose
// n-th call of one kind fails (`fail_call`, counted in `calls`).
class memory_io final : public m4a_io {
public:
    struct write_record {
        int64_t offset;
        uint32_t size;
    };
    enum op { op_read, op_write, op_seek, op_tell };
    struct call { op kind; uint64_t index; };

    int64_t read(void* buffer, uint32_t nbytes) override
    {
        if (fails(op_read) || fail_reads)
            return -1;
        size_t available = position < int64_t(bytes.size()) ? bytes.size() - size_t(position) : 0;
        size_t n = std::min<size_t>(nbytes, available);
        if (short_reads && n > 1)
            n /= 2;
        std::memcpy(buffer, bytes.data() + position, n);
        position += int64_t(n);
        return int64_t(n);
    }
    int write(const void* buffer, uint32_t nbytes) override
    {
        if (fails(op_write))
            return -1;
        if (capacity && uint64_t(position) + nbytes > *capacity)
            return -1;
        writes.push_back({position, nbytes});
        if (uint64_t(position) + nbytes > bytes.size())
            bytes.resize(size_t(position) + nbytes);
        std::memcpy(bytes.data() + position, buffer, nbytes);
        position += nbytes;
        return 0;
    }
    int seek(int64_t offset, int) override
    {
        if (fails(op_seek) || offset < 0)
            return -1;
        position = offset;
        return 0;
    }
    int64_t tell() override { return fails(op_tell) ? -1 : position; }

    std::vector<uint8_t> bytes;
    int64_t position = 0;
    std::optional<uint64_t> capacity;
    bool fail_reads = false;
    bool short_reads = false;
    std::vector<write_record> writes;
    std::array<uint64_t, 4> calls{};  // per op, failed ones included
    std::optional<call> fail_call;

private:
    bool fails(op kind)
    {
        const uint64_t index = calls[kind]++;
        return fail_call && fail_call->kind == kind && fail_call->index == index;
    }
};

// A file of any length that stores only pages holding a nonzero byte, so
// tests can place media beyond 4 GiB without writing gigabytes.
class sparse_io final : public m4a_io {
public:
    static constexpr size_t PAGE = 65536;

    int64_t read(void* buffer, uint32_t nbytes) override
    {
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t done = 0; done < nbytes;) {
            uint64_t at = uint64_t(position) + done;
            size_t in_page = size_t(at % PAGE);
            size_t n = std::min<size_t>(PAGE - in_page, nbytes - done);
            auto page = pages.find(at / PAGE);
            if (page == pages.end())
                std::memset(out + done, 0, n);
            else
                std::memcpy(out + done, page->second->data() + in_page, n);
            done += uint32_t(n);
        }
        position += nbytes;
        return nbytes;
    }
    int write(const void* buffer, uint32_t nbytes) override
    {
        static const std::array<uint8_t, PAGE> zeros{};
        auto* in = static_cast<const uint8_t*>(buffer);
        for (uint32_t done = 0; done < nbytes;) {
            uint64_t at = uint64_t(position) + done;
            size_t in_page = size_t(at % PAGE);
            size_t n = std::min<size_t>(PAGE - in_page, nbytes - done);
            auto page = pages.find(at / PAGE);
            if (page == pages.end() && std::memcmp(in + done, zeros.data(), n) != 0)
                page = pages.emplace(at / PAGE, std::make_unique<std::array<uint8_t, PAGE>>())
                           .first;
            if (page != pages.end())
                std::memcpy(page->second->data() + in_page, in + done, n);
            done += uint32_t(n);
        }
        position += nbytes;
        end = std::max(end, position);
        return 0;
    }
    int seek(int64_t offset, int) override
    {
        position = offset;
        return 0;
    }
    int64_t tell() override { return position; }

    std::vector<uint8_t> bytes_at(int64_t offset, uint32_t n)
    {
        std::vector<uint8_t> out(n);
        int64_t saved = position;
        position = offset;
        read(out.data(), n);
        position = saved;
        return out;
    }

    int64_t position = 0;
    int64_t end = 0;  // highest position written
    std::map<uint64_t, std::unique_ptr<std::array<uint8_t, PAGE>>> pages;
};

inline uint32_t be32(std::span<const uint8_t> b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

inline uint64_t be64(std::span<const uint8_t> b, size_t at)
{
    return uint64_t(be32(b, at)) << 32 | be32(b, at + 4);
}

// Offset of the first child inside a box of this type, past its own fields.
inline size_t children_offset(std::string_view type)
{
    if (type == "meta")
        return 12;
    if (type == "stsd" || type == "dref")
        return 16;
    if (type == "mp4a")
        return 36;
    return 8;
}

// Finds a box by path ("moov/trak/mdia/minf/stbl/stco") among the boxes
// laid out back to back in `data`; returns the whole box, header included,
// or an empty span. Child indices pick repeated boxes: "ilst/covr#1".
inline std::span<const uint8_t> find_box(std::span<const uint8_t> data, std::string_view path)
{
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view step = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        size_t wanted_index = 0;
        if (size_t hash = step.find('#'); hash != std::string_view::npos) {
            wanted_index = std::stoul(std::string(step.substr(hash + 1)));
            step = step.substr(0, hash);
        }
        std::span<const uint8_t> found;
        for (size_t at = 0, seen = 0; at + 8 <= data.size();) {
            uint32_t size = be32(data, at);
            if (size < 8 || at + size > data.size())
                return {};
            std::string_view type(reinterpret_cast<const char*>(data.data() + at + 4), 4);
            if (type == step && seen++ == wanted_index) {
                found = data.subspan(at, size);
                break;
            }
            at += size;
        }
        if (found.empty())
            return {};
        if (path.empty())
            return found;
        std::string_view type(reinterpret_cast<const char*>(found.data() + 4), 4);
        data = found.subspan(children_offset(type));
    }
    return {};
}
