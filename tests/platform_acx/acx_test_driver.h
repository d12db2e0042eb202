// A small driver for exercising the audio class extension: it binds the libraries as the loader
// stub does, creates its driver and an ACX device, and offers helpers that act "as the driver"
// (build a circuit, create a stream) so that each test shows one ACX rule at a time.
#pragma once

#include "cvsim/acx.h"
#include "cvsim/system.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace acxtest {

inline constexpr ULONG TestPoolTag = 0x78634154; // "TAcx"

struct TEST_STREAM_CONTEXT {
    ULONG64 Marker;
    ULONG Values[8];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_STREAM_CONTEXT, TestStreamContext)

// What the driver side saw, in order ("cleanup", "destroy", "run", "circuit prepare", ...).
class EventLog {
public:
    void Add(std::string event);
    std::vector<std::string> Events() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};
EventLog& Log();

// The arguments of the last create-stream call.
struct CreateStreamCall {
    WDFDEVICE Device = nullptr;
    ACXCIRCUIT Circuit = nullptr;
    ACXPIN Pin = nullptr;
    ACXDATAFORMAT Format = nullptr;
    bool HadMode = false;
    GUID Mode{};
    ACXOBJECTBAG ObjectBag = nullptr;
    KIRQL Irql = 0xFF;
    WAVEFORMATEX WaveFormat{}; // the format's WAVEFORMATEX view, when it had one
    bool HadWaveFormat = false;
    bool HadExtensible = false; // the format's WAVEFORMATEXTENSIBLE view existed
    ACXSTREAM Stream = nullptr; // made by the standard behaviour
};
// Written under LastCreateStreamMutex() by the create-stream callback; read it once creations are over.
CreateStreamCall& LastCreateStream();
std::mutex& LastCreateStreamMutex();

// The test driver's module entry: binds the libraries, creates the driver object (pool tag
// TestPoolTag) and initialises ACX on it.
NTSTATUS TestModuleEntry(const CV_SYSTEM_BINDING* system, PDRIVER_OBJECT driverObject,
                         PUNICODE_STRING registryPath);

// The device's and the circuits' PnP callbacks log "device prepare", "device release", "device
// surprise removal", "circuit prepare", "circuit power up", "circuit power down" and "circuit
// release", and answer success unless a test planned otherwise: the occurrence-th time (from 1)
// the event comes, it is answered with status. Plans are forgotten at each test's start.
void AnswerWith(const std::string& event, int occurrence, NTSTATUS status);
void ClearAnswers();

// The driver's create-stream behaviour; the standard one registers the callbacks below, declares
// notification support and creates the stream with a TEST_STREAM_CONTEXT.
using CreateStreamBehaviour = std::function<NTSTATUS(WDFDEVICE, ACXCIRCUIT, ACXPIN, PACXSTREAM_INIT,
                                                     ACXDATAFORMAT, const GUID*, ACXOBJECTBAG)>;
void SetCreateStreamBehaviour(CreateStreamBehaviour behaviour);
NTSTATUS StandardCreateStream(WDFDEVICE device, ACXCIRCUIT circuit, PACXSTREAM_INIT init, bool notifications,
                              ACXSTREAM* stream);

// Registered stream callbacks: Run, Pause, GetCurrentPacket (answers 7), FreeRtPackets. The others
// stay empty so that a missing callback can be seen.
inline constexpr ULONG CurrentPacketAnswer = 7;

// Wave-format records are packed: their members are read by value, never bound to a reference
// (as the test macros would).
template <class T> constexpr T Read(T value) {
    return value;
}

// A KSDATAFORMAT + WAVEFORMATEXTENSIBLE descriptor of a PCM or float format.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE MakeDescriptor(ULONG rate, USHORT channels, USHORT bits, bool isFloat);

struct CircuitPlan {
    const char16_t* Name = u"Test-Render";
    ACX_CIRCUIT_TYPE Type = AcxCircuitTypeRender;
    GUID ComponentId{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    ULONG MaxStreams = 4;
    std::vector<KSDATAFORMAT_WAVEFORMATEXTENSIBLE> Formats; // every list gets these, first is default
    std::vector<GUID> Modes;                                // one list per mode
    bool PnpCallbacks = true;
};

// As a driver's prepare hardware would: the circuit with a streaming pin (with its lists) and a
// bridge pin, added to the device. Any failure is returned after undoing what was made (init
// freed or circuit deleted), as the driver must.
NTSTATUS BuildCircuit(WDFDEVICE device, const CircuitPlan& plan, ACXCIRCUIT* circuit);

// Loads the test driver and adds its device; unloads it (with a leak check) at the end.
class AcxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void Reload(const cvsim::LoadOptions& options);
    // A render circuit with three formats and a DEFAULT-mode list, added to the device.
    ACXCIRCUIT AddStandardCircuit();
    cvsim::acx::CreateStreamResult OpenStream(ACXCIRCUIT circuit,
                                              const GUID* mode = &AUDIO_SIGNALPROCESSINGMODE_DEFAULT);

    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
    WDFDEVICE device_ = nullptr;
    std::vector<ACXSTREAM> opened_; // let go of at the end if a test did not
};

} // namespace acxtest
