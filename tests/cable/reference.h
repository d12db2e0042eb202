// What a capture client must record when a render client plays a signal through the cable: the
// render converter's CableFrames, then the capture converter's frames, computed here with the
// converters written the plain way (tests/dsp/literal_converters), apart from the driver's loops.
// Also the test signals and the exact comparison.
#pragma once

#include "audiostack/wave_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace cabletest {

// Wideband noise (with a few full-scale and out-of-range samples for float) in the format.
std::vector<uint8_t> TestSignal(const cvhost::ClientFormat& format, size_t frames, uint32_t seed);

// How the render stream's audio ends.
enum class RenderEnd {
    Played,  // end of stream or silence: the render converter's tail reaches the captures
    Stopped, // paused: the tail is dropped, the captures hear silence at once
};

// captureFrames frames of what a capture stream records from its converter's re-initialisation on,
// when the render stream's converter starts afresh with the signal at the same engine millisecond.
// skipCableFrames drops that many CableFrames from the front (a capture stream that joined a render
// stream already playing).
std::vector<uint8_t> ExpectedCapture(const std::vector<uint8_t>& signal, const cvhost::ClientFormat& render,
                                     const cvhost::ClientFormat& capture, size_t captureFrames,
                                     size_t skipCableFrames = 0, RenderEnd end = RenderEnd::Played);

// How far a recording must reach.
enum class RecordingEnd {
    WholeTail, // to the last sound of the reference: the converters' tail included
    CutShort,  // the client stopped recording early: only minimumFrames are owed
};

// Frames past the recording that ExpectedCapture should add so that RecordedAs can see whether the
// reference still sounds there: more than both converters' tails together.
inline constexpr size_t ReferenceMarginFrames = 1000;

// The recording holds silence for its first offsetFrames frames and then the expected frames, byte
// for byte, every frame it holds; at least minimumFrames of them, and with WholeTail up to the
// reference's last sound (expected must run on past the recording: see ReferenceMarginFrames).
::testing::AssertionResult RecordedAs(const std::vector<uint8_t>& recorded,
                                      const std::vector<uint8_t>& expected, size_t offsetFrames,
                                      uint32_t blockAlign, size_t minimumFrames,
                                      RecordingEnd end = RecordingEnd::WholeTail);

} // namespace cabletest
