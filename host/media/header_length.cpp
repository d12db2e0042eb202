#include "media/header_length.h"

#include <array>
#include <cstring>
#include <fstream>

namespace cvmedia {

namespace {

// Chunks looked at before the data chunk; a header with more is not one this reads.
constexpr int MaxChunks = 64;

uint32_t Read32(const uint8_t* at, bool bigEndian) {
    return bigEndian ? (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3]
                     : (uint32_t{at[3]} << 24) | (uint32_t{at[2]} << 16) | (uint32_t{at[1]} << 8) | at[0];
}

uint16_t Read16(const uint8_t* at, bool bigEndian) {
    return static_cast<uint16_t>(bigEndian ? (at[0] << 8) | at[1] : (at[1] << 8) | at[0]);
}

bool Placeholder(uint32_t size) {
    // 0 and all ones are what streaming writers put there, and all ones less the header (36) is
    // what this program's own WAVE writer puts there on a stream that cannot seek.
    return size == 0 || size == 0xFFFFFFFFu || size == 0xFFFFFFFFu - 36;
}

} // namespace

std::optional<uint64_t> HeaderDeclaredFrames(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::array<uint8_t, 12> head{};
    if (!file.read(reinterpret_cast<char*>(head.data()), head.size())) {
        return std::nullopt;
    }
    const bool riff = std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(&head[8], "WAVE", 4) == 0;
    const bool rifx = std::memcmp(head.data(), "RIFX", 4) == 0 && std::memcmp(&head[8], "WAVE", 4) == 0;
    const bool aiff = std::memcmp(head.data(), "FORM", 4) == 0 &&
                      (std::memcmp(&head[8], "AIFF", 4) == 0 || std::memcmp(&head[8], "AIFC", 4) == 0);
    if (!riff && !rifx && !aiff) {
        return std::nullopt;
    }
    const bool bigEndian = !riff;
    uint32_t blockAlign = 0;
    for (int chunk = 0; chunk < MaxChunks; ++chunk) {
        std::array<uint8_t, 8> header{};
        if (!file.read(reinterpret_cast<char*>(header.data()), header.size())) {
            return std::nullopt;
        }
        const uint32_t size = Read32(&header[4], bigEndian);
        std::array<uint8_t, 16> body{};
        const auto start = file.tellg();
        if (aiff && std::memcmp(header.data(), "COMM", 4) == 0) {
            // channels (2 bytes), then the sample frames (4 bytes).
            if (size < 6 || !file.read(reinterpret_cast<char*>(body.data()), 6)) {
                return std::nullopt;
            }
            return Read32(&body[2], true);
        }
        if (!aiff && std::memcmp(header.data(), "fmt ", 4) == 0) {
            // format tag, channels, rate, bytes per second, then the block align.
            if (size < 14 || !file.read(reinterpret_cast<char*>(body.data()), 14)) {
                return std::nullopt;
            }
            blockAlign = Read16(&body[12], bigEndian);
        }
        if (!aiff && std::memcmp(header.data(), "data", 4) == 0) {
            if (blockAlign == 0 || Placeholder(size)) {
                return std::nullopt;
            }
            return size / blockAlign;
        }
        // Chunks are padded to an even size.
        file.clear();
        file.seekg(start + static_cast<std::streamoff>(size + (size & 1)));
        if (!file) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace cvmedia
