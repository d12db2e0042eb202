// Where a render client's audio comes from.
#pragma once

#include "audiostack/signal_analysis.h"
#include "audiostack/wave_format.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace cvhost {

// Supplies render audio: writes at most `bytes` bytes (whole frames) and returns how many. Fewer
// than asked means the source ends after them.
using RenderSource = std::function<size_t(uint8_t* out, size_t bytes)>;
RenderSource BufferSource(std::vector<uint8_t> bytes);
// The tones in the client's format, endless or for a number of frames.
RenderSource ToneSource(const StereoTones& tones, const ClientFormat& format, std::optional<size_t> frames);

} // namespace cvhost
