// CableTest: the whole CorvaneLineA driver loaded from the static library through the simulation's
// loader (DriverEntry, device add, prepare hardware with the real circuits), tracing on, virtual
// time at 10 MHz. Streams are opened and driven as the audio stack does it, through
// cvsim/acx.h, so every call lands in the driver's own callbacks.
#pragma once

#include "Source/common/adaptive_acx/cv_engine.h"
#include "Source/common/adaptive_acx/cv_streams.h"
#include "builds/build_identity.h"
#include "dsp/dsp_types.h"

#include "trace_report.h"
#include "cvsim/acx.h"
#include "cvsim/system.h"
#include "cvsim/trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace streamtest {

inline constexpr StreamFormat Stereo16At48k{48000, 2, SampleTypePcm16};
inline constexpr StreamFormat Mono16At48k{48000, 1, SampleTypePcm16};
inline constexpr StreamFormat Stereo24At48k{48000, 2, SampleTypePcm24};
inline constexpr StreamFormat MonoFloatAt16k{16000, 1, SampleTypeFloat32};
inline constexpr StreamFormat Stereo16At24k{24000, 2, SampleTypePcm16};

inline constexpr LONGLONG CountsPerMs = 10000; // at the 10 MHz counter the tests use

ULONG BlockAlignOf(const StreamFormat& format);
ULONG BytesPerMs(const StreamFormat& format);
// The format as a client offers it: a plain WAVEFORMATEX (PCM or IEEE float) behind a KSDATAFORMAT.
std::vector<uint8_t> OfferedFormat(const StreamFormat& format);
std::string StatusName(NTSTATUS status);

PCV_ADAPTIVE_STREAM Context(ACXSTREAM stream);

class CableTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    WDFDEVICE Device() const;
    PCV_ADAPTIVE_DEVICE DeviceContext() const;
    ACXCIRCUIT RenderCircuit() const;
    ACXCIRCUIT CaptureCircuit() const;
    NTSTATUS PrepareHardware();
    NTSTATUS ReleaseHardware();

    cvsim::acx::CreateStreamResult TryOpen(ACXCIRCUIT circuit, const StreamFormat& format,
                                           const GUID* mode = &AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
    ACXSTREAM Open(ACXCIRCUIT circuit, const StreamFormat& format,
                   const GUID* mode = &AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
    ACXSTREAM OpenRender(const StreamFormat& format = Stereo16At48k);
    ACXSTREAM OpenCapture(const StreamFormat& format = Stereo16At48k);

    NTSTATUS Allocate(ACXSTREAM stream, ULONG count, ULONG bytes, PACX_RTPACKET* table = nullptr);
    // Allocates count packets of ms milliseconds each and prepares; asserts both succeed.
    void AllocateAndPrepare(ACXSTREAM stream, ULONG count, ULONG ms);
    NTSTATUS Prepare(ACXSTREAM stream);
    NTSTATUS Run(ACXSTREAM stream);
    NTSTATUS Pause(ACXSTREAM stream);
    NTSTATUS Release(ACXSTREAM stream);
    // Frees the stream's own packets through the free callback, as the audio stack does.
    void FreePackets(ACXSTREAM stream);
    // Frees the packets if any and lets go of the stream.
    void Close(ACXSTREAM stream);

    // Runs fn with the device's StateLock held, at DISPATCH_LEVEL.
    void WithStateLock(const std::function<void()>& fn);

    // Stream-unit events emitted since the last call, decoded; each must decode cleanly.
    // Takes every event the session holds and keeps those of one unit (the stream's by default).
    std::vector<cvreport::TraceRecord> TakeStreamEvents(uint32_t unit = CvTraceUnitStream);
    std::vector<cvreport::TraceRecord> TakeAllEvents();
    static std::vector<cvreport::TraceRecord> WithNumber(const std::vector<cvreport::TraceRecord>& events,
                                                         uint16_t number);
    static uint64_t Value(const cvreport::TraceRecord& event, const char* name);

    // Outstanding "VoAd" allocations and MDLs of the driver.
    size_t BufferAllocations() const;
    size_t Mdls() const;

    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
    cvsim::trace::Session session_{cvreport::CatalogueClassifier()};
    std::vector<ACXSTREAM> streams_; // every stream opened; TearDown closes what is still held
};

} // namespace streamtest
