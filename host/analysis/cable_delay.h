// The delay a signal takes through the cable, from the design of its converters: where the
// energy of each coefficient table's impulse response is centred, and when the decimator emits.
// Every report that names a delay (route, demo, analyze, the README) takes it from here.
#pragma once

#include <cstdint>
#include <string>

namespace cvanalysis {

struct CableDelay {
    uint32_t RenderRate = 0;
    uint32_t CaptureRate = 0;
    uint32_t CableFrames = 0; // at the cable's 48 kHz

    // Capture frames per CableFrame's worth: the decimation factor (1 at 48 kHz).
    uint32_t CaptureFactor() const { return 48000 / CaptureRate; }
    // The delay in capture frames: WholeFrames() and RemainderFrames()/CaptureFactor() of one.
    uint64_t WholeFrames() const { return CableFrames / CaptureFactor(); }
    uint32_t RemainderFrames() const { return CableFrames % CaptureFactor(); }
    double Frames() const { return static_cast<double>(CableFrames) / CaptureFactor(); }
    double Ms() const { return static_cast<double>(CableFrames) / 48.0; }
    // "63 1/3 frames", "96 frames".
    std::string FramesText() const;
};

// Render rate and capture rate: 16000, 24000 or 48000 each.
CableDelay ConverterDelay(uint32_t renderRate, uint32_t captureRate);

} // namespace cvanalysis
