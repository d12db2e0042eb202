/*
 * Builds RenderSource callables whose position is kept in a shared_ptr captured by the lambda, so
 * every copy of one source reads from one shared position. Each call fills at most the bytes asked
 * for, and a short or zero count tells the caller the source has ended.
 */
#include "audiostack/render_sources.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace cvhost {

RenderSource BufferSource(std::vector<uint8_t> bytes) {
    auto data = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    auto offset = std::make_shared<size_t>(0);
    return [data, offset](uint8_t* out, size_t count) {
        // offset only grows by take, so the subtraction never wraps, and once the buffer is used
        // up every call returns 0.
        const size_t take = std::min(count, data->size() - *offset);
        if (take == 0) {
            return size_t{0};
        }
        std::memcpy(out, data->data() + *offset, take);
        *offset += take;
        return take;
    };
}

RenderSource ToneSource(const StereoTones& tones, const ClientFormat& format, std::optional<size_t> frames) {
    auto next = std::make_shared<size_t>(0);
    return [tones, format, frames, next](uint8_t* out, size_t count) {
        // The request is rounded down to whole frames, and a frame limit caps it at the frames
        // left; for example, 30 frames left with 100 asked gives 30, then 0 on every later call.
        size_t want = count / format.BlockAlign();
        if (frames) {
            want = std::min(want, *frames - *next);
        }
        if (want == 0) {
            return size_t{0};
        }
        const std::vector<uint8_t> bytes = EncodeFrames(GenerateTones(tones, format, *next, want), format);
        std::memcpy(out, bytes.data(), bytes.size());
        *next += want;
        return bytes.size();
    };
}

} // namespace cvhost
