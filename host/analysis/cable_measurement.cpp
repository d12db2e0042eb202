// One measurement run through the driver in the simulated system.
#include "cable_measurement.h"

#include "audiostack/audio_client.h"
#include "audiostack/audio_engine.h"
#include "audiostack/cable_driver.h"
#include "audiostack/endpoints.h"

#include <cvsim/system.h>

#include <cstring>

namespace cvanalysis {

namespace {

// Render and capture use the same stereo 32-bit PCM layout; only the rate differs between them.
cvhost::ClientFormat Format(uint32_t rate) {
    cvhost::ClientFormat format;
    format.SampleRate = rate;
    format.Channels = 2;
    format.Kind = cvhost::SampleKind::Pcm32;
    return format;
}

// The status is shown as eight hex digits. snprintf cuts anything past 95 characters, which a long
// module path can reach.
std::string StatusText(const char* what, NTSTATUS status) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s failed with 0x%08X", what, static_cast<uint32_t>(status));
    return text;
}

} // namespace

Recording PlayThroughCable(const std::string& driverModule, uint32_t renderRate, uint32_t captureRate,
                           const std::vector<int32_t>& signal, uint32_t tailMs) {
    Recording recording;
    cvsim::System system;
    std::unique_ptr<cvhost::CableDriver> driver;
    // Start runs only when loading succeeded, and a failure at either step is reported as
    // "loading" with the module path.
    NTSTATUS status = cvhost::CableDriver::LoadFile(system, driverModule, {}, &driver);
    if (NT_SUCCESS(status)) {
        status = driver->Start();
    }
    if (!NT_SUCCESS(status)) {
        recording.Problem = StatusText(("loading " + driverModule).c_str(), status);
        return recording;
    }
    // Endpoints are looked up by circuit type; both must exist before any stream is opened.
    const auto renderEndpoint = cvhost::FindEndpoint(driver->Device(), AcxCircuitTypeRender);
    const auto captureEndpoint = cvhost::FindEndpoint(driver->Device(), AcxCircuitTypeCapture);
    if (!renderEndpoint || !captureEndpoint) {
        recording.Problem = "the driver shows no render or no capture endpoint";
        return recording;
    }

    // Each frame takes 8 bytes, two 4-byte channels carrying the same sample. For example, sample
    // 3 fills bytes 24..27 and 28..31.
    std::vector<uint8_t> bytes(signal.size() * 8);
    for (size_t n = 0; n < signal.size(); ++n) {
        std::memcpy(&bytes[8 * n], &signal[n], 4);
        std::memcpy(&bytes[8 * n + 4], &signal[n], 4);
    }
    cvhost::ClientOptions renderOptions;
    renderOptions.Format = Format(renderRate);
    cvhost::ClientOptions captureOptions;
    captureOptions.Format = Format(captureRate);
    std::unique_ptr<cvhost::AudioClient> render;
    std::unique_ptr<cvhost::AudioClient> capture;
    // Capture is opened before render, and each later step runs only if every earlier one
    // succeeded. The first failing status is the one reported.
    status = cvhost::AudioClient::Open(*captureEndpoint, captureOptions, &capture);
    if (NT_SUCCESS(status)) {
        status = cvhost::AudioClient::Open(*renderEndpoint, renderOptions, &render);
    }
    if (NT_SUCCESS(status)) {
        status = capture->AllocatePackets();
    }
    if (NT_SUCCESS(status)) {
        status = capture->Prepare();
    }
    if (NT_SUCCESS(status)) {
        status = render->AllocatePackets();
    }
    if (NT_SUCCESS(status)) {
        status = render->Prepare();
    }
    if (!NT_SUCCESS(status)) {
        recording.Problem = StatusText("opening the streams", status);
        return recording;
    }
    // The interleaved buffer is moved into the render client as its source, so bytes is empty
    // afterwards.
    render->SetSource(cvhost::BufferSource(std::move(bytes)));
    cvhost::AudioEngine engine;
    engine.Add(capture.get());
    engine.Add(render.get());
    // Both run before time moves, so both join the cable in the same engine millisecond.
    status = capture->Run();
    if (NT_SUCCESS(status)) {
        status = render->Run();
    }
    if (!NT_SUCCESS(status)) {
        recording.Problem = StatusText("running the streams", status);
        return recording;
    }
    // The signal length converts to milliseconds with integer division. For example, 24000 frames
    // at 16000 Hz gives 1500 ms, plus the tail that lets the converters' delay drain into the
    // recording.
    engine.RunFor(signal.size() * 1000 / renderRate + tailMs);
    // Both clients leave the engine before the counters and data are read, so nothing advances
    // while they are inspected.
    engine.Remove(render.get());
    engine.Remove(capture.get());
    const cvhost::ClientCounters counters = capture->Counters();
    // Missed packets are recorded as a Problem, but the recording is still filled and returned.
    if (counters.CapturePacketsMissed != 0) {
        recording.Problem = std::to_string(counters.CapturePacketsMissed) + " capture packets went unread";
    }
    // The recorded bytes are taken before Close.
    const std::vector<uint8_t> recorded = capture->Recorded();
    render->Close();
    capture->Close();
    // Whole 8-byte frames only; any trailing partial frame is dropped.
    const size_t frames = recorded.size() / 8;
    recording.Left.resize(frames);
    recording.Right.resize(frames);
    for (size_t k = 0; k < frames; ++k) {
        std::memcpy(&recording.Left[k], &recorded[8 * k], 4);
        std::memcpy(&recording.Right[k], &recorded[8 * k + 4], 4);
    }
    return recording;
}

} // namespace cvanalysis
