/*
 * A test ACX driver and its gtest fixture for the cvsim simulator. TestModuleEntry creates a WDF
 * driver whose device add hooks PnP callbacks and initializes ACX. BuildCircuit then adds a
 * circuit whose stream creation goes through CreateStreamTrampoline. The trampoline records each
 * call in LastCreateStream, then runs either a test-installed behaviour or StandardCreateStream.
 * The driver callbacks append to one shared, mutex-guarded EventLog so tests can check their
 * order, and LogAndAnswer returns statuses planned with AnswerWith. AcxTest::SetUp resets this
 * shared state and loads the module; TearDown deletes the streams OpenStream opened, then unloads.
 */
#include "acx_test_driver.h"

#include <map>

namespace acxtest {

// ---- Event log and recorded calls ----

void EventLog::Add(std::string event) {
    // Every access to events_ takes mutex_, so Add, Events and Clear may be called from different
    // threads.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<std::string> EventLog::Events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can inspect it while more events arrive.
    return events_;
}

void EventLog::Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

EventLog& Log() {
    // Function-local statics are built on first use and shared by every test in the process. For
    // this reason SetUp resets them.
    static EventLog log;
    return log;
}

std::mutex& LastCreateStreamMutex() {
    static std::mutex mutex;
    return mutex;
}

// The most recent create-stream call. The trampoline writes it twice, and each write is made under
// LastCreateStreamMutex.
CreateStreamCall& LastCreateStream() {
    static CreateStreamCall call;
    return call;
}

namespace {

CreateStreamBehaviour& Behaviour() {
    // An empty behaviour means the trampoline uses StandardCreateStream.
    static CreateStreamBehaviour behaviour;
    return behaviour;
}

// ---- Driver callbacks ----

NTSTATUS RecordRun(ACXSTREAM) {
    Log().Add("run");
    return STATUS_SUCCESS;
}

NTSTATUS RecordPause(ACXSTREAM) {
    Log().Add("pause");
    return STATUS_SUCCESS;
}

// Tests choose the reported packet by setting CurrentPacketAnswer.
NTSTATUS AnswerCurrentPacket(ACXSTREAM, PULONG currentPacket) {
    *currentPacket = CurrentPacketAnswer;
    return STATUS_SUCCESS;
}

VOID RecordFreePackets(ACXSTREAM, PACX_RTPACKET, ULONG count) {
    Log().Add("free " + std::to_string(count));
}

VOID RecordStreamCleanup(WDFOBJECT) {
    Log().Add("cleanup");
}
VOID RecordStreamDestroy(WDFOBJECT) {
    Log().Add("destroy");
}

NTSTATUS CreateStreamTrampoline(WDFDEVICE device, ACXCIRCUIT circuit, ACXPIN pin, PACXSTREAM_INIT init,
                                ACXDATAFORMAT format, const GUID* mode, ACXOBJECTBAG bag) {
    // The mode GUID and WAVEFORMATEX are copied by value, so the record keeps no pointer from the
    // caller. The record is published before any stream is made, so it is there even when creation
    // fails.
    CreateStreamCall seen;
    seen.Device = device;
    seen.Circuit = circuit;
    seen.Pin = pin;
    seen.Format = format;
    // HadMode tells a null mode apart from any GUID value.
    seen.HadMode = mode != nullptr;
    if (mode != nullptr) {
        seen.Mode = *mode;
    }
    seen.ObjectBag = bag;
    seen.Irql = KeGetCurrentIrql();
    // WaveFormat is filled only when the format has a WAVEFORMATEX. HadWaveFormat stays false
    // otherwise.
    if (const auto* waveFormat = static_cast<const WAVEFORMATEX*>(AcxDataFormatGetWaveFormatEx(format))) {
        seen.WaveFormat = *waveFormat;
        seen.HadWaveFormat = true;
    }
    seen.HadExtensible = AcxDataFormatGetWaveFormatExtensible(format) != nullptr;
    {
        std::lock_guard lock(LastCreateStreamMutex());
        LastCreateStream() = seen;
    }
    if (Behaviour()) {
        // An installed behaviour takes over completely. This path does not set
        // LastCreateStream().Stream.
        return Behaviour()(device, circuit, pin, init, format, mode, bag);
    }
    ACXSTREAM made = nullptr;
    // The default path always supports notifications.
    NTSTATUS status = StandardCreateStream(device, circuit, init, true, &made);
    std::lock_guard lock(LastCreateStreamMutex());
    LastCreateStream().Stream = made;
    return status;
}

NTSTATUS RefuseDataFormat(ACXPIN, ACXDATAFORMAT format) {
    const auto* waveFormat = static_cast<const WAVEFORMATEX*>(AcxDataFormatGetWaveFormatEx(format));
    // Logs the requested rate, or 0 if there is no WAVEFORMATEX. The new format is always refused.
    Log().Add("set format " + std::to_string(waveFormat != nullptr ? waveFormat->nSamplesPerSec : 0));
    return STATUS_NOT_SUPPORTED;
}

struct PlannedAnswer {
    std::string Event;
    int Occurrence = 0; // 1 = the first time the event comes
    NTSTATUS Status = STATUS_SUCCESS;
};
std::mutex g_answerMutex;
std::vector<PlannedAnswer> g_answers;
// Counts, per event name, how often LogAndAnswer has seen it. Only ClearAnswers resets it.
std::map<std::string, int> g_occurrences;

// Logs the event and answers what a test planned for this occurrence of it, else success.
NTSTATUS LogAndAnswer(const std::string& event) {
    // Logged before any answer is chosen, so calls that are made to fail still appear in the log.
    Log().Add(event);
    std::lock_guard lock(g_answerMutex);
    // Counted before matching, so the first call is occurrence 1. For example, with
    // AnswerWith("circuit power up", 2, X), the first power up succeeds, the second returns X and
    // the third succeeds. If plans repeat, the first matching one wins.
    const int occurrence = ++g_occurrences[event];
    for (const PlannedAnswer& answer : g_answers) {
        if (answer.Event == event && answer.Occurrence == occurrence) {
            return answer.Status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CircuitPrepare(WDFDEVICE, ACXCIRCUIT, WDFCMRESLIST, WDFCMRESLIST) {
    return LogAndAnswer("circuit prepare");
}
NTSTATUS CircuitRelease(WDFDEVICE, ACXCIRCUIT, WDFCMRESLIST) {
    return LogAndAnswer("circuit release");
}
NTSTATUS CircuitPowerUp(WDFDEVICE, ACXCIRCUIT, WDF_POWER_DEVICE_STATE) {
    return LogAndAnswer("circuit power up");
}
NTSTATUS CircuitPowerDown(WDFDEVICE, ACXCIRCUIT, WDF_POWER_DEVICE_STATE) {
    return LogAndAnswer("circuit power down");
}
NTSTATUS DevicePrepare(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST) {
    return LogAndAnswer("device prepare");
}
NTSTATUS DeviceRelease(WDFDEVICE, WDFCMRESLIST) {
    return LogAndAnswer("device release");
}
VOID DeviceSurpriseRemoval(WDFDEVICE) {
    Log().Add("device surprise removal");
}

// ---- Driver entry and device add ----

NTSTATUS TestDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT deviceInit) {
    // ACX device-init setup and the PnP callbacks go on deviceInit before WdfDeviceCreate.
    // AcxDeviceInitialize then acts on the created device, and each failure returns at once.
    ACX_DEVICEINIT_CONFIG initConfig;
    ACX_DEVICEINIT_CONFIG_INIT(&initConfig);
    NTSTATUS status = AcxDeviceInitInitialize(deviceInit, &initConfig);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_PNPPOWER_EVENT_CALLBACKS pnpCallbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpCallbacks);
    pnpCallbacks.EvtDevicePrepareHardware = DevicePrepare;
    pnpCallbacks.EvtDeviceReleaseHardware = DeviceRelease;
    pnpCallbacks.EvtDeviceSurpriseRemoval = DeviceSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(deviceInit, &pnpCallbacks);
    WDFDEVICE device = nullptr;
    status = WdfDeviceCreate(&deviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ACX_DEVICE_CONFIG deviceConfig;
    ACX_DEVICE_CONFIG_INIT(&deviceConfig);
    return AcxDeviceInitialize(device, &deviceConfig);
}

} // namespace

NTSTATUS TestModuleEntry(const CV_SYSTEM_BINDING* system, PDRIVER_OBJECT driverObject, PUNICODE_STRING) {
    // Library binding comes first, before any WDF or ACX call in the module.
    NTSTATUS status = CvBindModuleLibraries(system);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, TestDeviceAdd);
    config.DriverPoolTag = TestPoolTag;
    WDFDRIVER driver = nullptr;
    status = WdfDriverCreate(driverObject, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ACX_DRIVER_CONFIG acxConfig;
    ACX_DRIVER_CONFIG_INIT(&acxConfig);
    return AcxDriverInitialize(driver, &acxConfig);
}

namespace {

// Creates one data format per plan entry, parented to parent, and adds each to list. The first one
// also becomes the list's default. With empty Formats this succeeds and leaves the list empty with
// no default. The first failure stops the loop, and formats already added stay in the list.
NTSTATUS FillList(WDFDEVICE device, WDFOBJECT parent, ACXDATAFORMATLIST list, const CircuitPlan& plan) {
    for (size_t index = 0; index < plan.Formats.size(); ++index) {
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor = plan.Formats[index];
        ACX_DATAFORMAT_CONFIG config;
        ACX_DATAFORMAT_CONFIG_INIT_KS(&config, &descriptor);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = parent;
        ACXDATAFORMAT format = nullptr;
        NTSTATUS status = AcxDataFormatCreate(device, &attributes, &config, &format);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = AcxDataFormatListAddDataFormat(list, format);
        if (NT_SUCCESS(status) && index == 0) {
            status = AcxDataFormatListAssignDefaultDataFormat(list, format);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS BuildPins(WDFDEVICE device, ACXCIRCUIT circuit, const CircuitPlan& plan) {
    ACX_PIN_CALLBACKS pinCallbacks;
    // Every request to change the sink pin's data format is refused and logged.
    ACX_PIN_CALLBACKS_INIT(&pinCallbacks);
    pinCallbacks.EvtAcxPinSetDataFormat = RefuseDataFormat;
    ACX_PIN_CONFIG config;
    ACX_PIN_CONFIG_INIT(&config);
    config.Type = AcxPinTypeSink;
    config.Communication = AcxPinCommunicationSink;
    config.Category = &KSCATEGORY_AUDIO;
    config.PinCallbacks = &pinCallbacks;
    // MaxStreams is set only when this ACX_PIN_CONFIG has the field.
    if (ACX_IS_FIELD_AVAILABLE(ACX_PIN_CONFIG, MaxStreams)) {
        config.MaxStreams = plan.MaxStreams;
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = circuit;
    ACXPIN pins[2] = {};
    NTSTATUS status = AcxPinCreate(circuit, &attributes, &config, &pins[0]);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A missing raw list is reported as a resource failure.
    ACXDATAFORMATLIST raw = AcxPinGetRawDataFormatList(pins[0]);
    if (raw == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = FillList(device, circuit, raw, plan);
    // Each mode gets its own list holding the same formats as the raw list. The condition ends the
    // loop at the first failure.
    for (size_t index = 0; NT_SUCCESS(status) && index < plan.Modes.size(); ++index) {
        ACX_DATAFORMAT_LIST_CONFIG listConfig;
        ACX_DATAFORMAT_LIST_CONFIG_INIT(&listConfig);
        ACXDATAFORMATLIST list = nullptr;
        status = AcxDataFormatListCreate(device, &attributes, &listConfig, &list);
        if (NT_SUCCESS(status)) {
            status = FillList(device, circuit, list, plan);
        }
        if (NT_SUCCESS(status)) {
            status = AcxPinAssignModeDataFormatList(pins[0], &plan.Modes[index], list);
        }
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A speaker bridge pin with no callbacks and no formats. Both pins are added to the circuit in
    // one call.
    ACX_PIN_CONFIG bridge;
    ACX_PIN_CONFIG_INIT(&bridge);
    bridge.Type = AcxPinTypeSource;
    bridge.Category = &KSNODETYPE_SPEAKER;
    status = AcxPinCreate(circuit, &attributes, &bridge, &pins[1]);
    if (NT_SUCCESS(status)) {
        status = AcxCircuitAddPins(circuit, pins, 2);
    }
    return status;
}

} // namespace

void AnswerWith(const std::string& event, int occurrence, NTSTATUS status) {
    std::lock_guard lock(g_answerMutex);
    // Plans accumulate until ClearAnswers. Occurrence is 1-based.
    g_answers.push_back({event, occurrence, status});
}

void ClearAnswers() {
    std::lock_guard lock(g_answerMutex);
    g_answers.clear();
    // Also resets the counts, so occurrence numbering starts over for the next test.
    g_occurrences.clear();
}

void SetCreateStreamBehaviour(CreateStreamBehaviour behaviour) {
    Behaviour() = std::move(behaviour);
}

NTSTATUS StandardCreateStream(WDFDEVICE device, ACXCIRCUIT circuit, PACXSTREAM_INIT init, bool notifications,
                              ACXSTREAM* stream) {
    // Run and pause are logged, the current packet is answered from CurrentPacketAnswer, and freed
    // packets are logged with their count.
    ACX_STREAM_CALLBACKS callbacks;
    ACX_STREAM_CALLBACKS_INIT(&callbacks);
    callbacks.EvtAcxStreamRun = RecordRun;
    callbacks.EvtAcxStreamPause = RecordPause;
    NTSTATUS status = AcxStreamInitAssignAcxStreamCallbacks(init, &callbacks);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ACX_RT_STREAM_CALLBACKS rtCallbacks;
    ACX_RT_STREAM_CALLBACKS_INIT(&rtCallbacks);
    rtCallbacks.EvtAcxStreamGetCurrentPacket = AnswerCurrentPacket;
    rtCallbacks.EvtAcxStreamFreeRtPackets = RecordFreePackets;
    status = AcxStreamInitAssignAcxRtStreamCallbacks(init, &rtCallbacks);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (notifications) {
        AcxStreamInitSetAcxRtStreamSupportsNotifications(init);
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    // The stream gets a TEST_STREAM_CONTEXT. Cleanup and destroy are logged, so tests can check
    // teardown order.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_STREAM_CONTEXT);
    attributes.EvtCleanupCallback = RecordStreamCleanup;
    attributes.EvtDestroyCallback = RecordStreamDestroy;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.SynchronizationScope = WdfSynchronizationScopeNone;
    return AcxRtStreamCreate(device, circuit, &attributes, &init, stream);
}

KSDATAFORMAT_WAVEFORMATEXTENSIBLE MakeDescriptor(ULONG rate, USHORT channels, USHORT bits, bool isFloat) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor{};
    // For example, 48000 Hz, 2 channels, 16 bits gives blockAlign 4 and 192000 bytes per second.
    // 32-bit stereo float at 16000 gives 8 and 128000.
    auto blockAlign = static_cast<USHORT>(channels * bits / 8);
    descriptor.DataFormat.FormatSize = sizeof(descriptor);
    descriptor.DataFormat.SampleSize = blockAlign;
    descriptor.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    descriptor.DataFormat.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    descriptor.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEXTENSIBLE& wave = descriptor.WaveFormatExt;
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = channels;
    wave.Format.nSamplesPerSec = rate;
    wave.Format.nAvgBytesPerSec = rate * blockAlign;
    wave.Format.nBlockAlign = blockAlign;
    wave.Format.wBitsPerSample = bits;
    // 22 is the size of the WAVEFORMATEXTENSIBLE fields that follow WAVEFORMATEX.
    wave.Format.cbSize = 22;
    wave.Samples.wValidBitsPerSample = bits;
    // Any count other than 1, even more than 2, gets the front left and right mask.
    wave.dwChannelMask = channels == 1 ? SPEAKER_FRONT_CENTER : SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    wave.SubFormat = descriptor.DataFormat.SubFormat;
    return descriptor;
}

NTSTATUS BuildCircuit(WDFDEVICE device, const CircuitPlan& plan, ACXCIRCUIT* circuit) {
    *circuit = nullptr;
    PACXCIRCUIT_INIT init = AcxCircuitInitAllocate(device);
    if (init == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    AcxCircuitInitSetCircuitType(init, plan.Type);
    AcxCircuitInitSetComponentId(init, &plan.ComponentId);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, plan.Name);
    NTSTATUS status = AcxCircuitInitAssignName(init, &name);
    // The circuit PnP and power callbacks are hooked only when the plan asks for them.
    if (NT_SUCCESS(status) && plan.PnpCallbacks) {
        ACX_CIRCUIT_PNPPOWER_CALLBACKS pnp;
        ACX_CIRCUIT_PNPPOWER_CALLBACKS_INIT(&pnp);
        pnp.EvtAcxCircuitPowerUp = CircuitPowerUp;
        pnp.EvtAcxCircuitPowerDown = CircuitPowerDown;
        pnp.EvtAcxCircuitPrepareHardware = CircuitPrepare;
        pnp.EvtAcxCircuitReleaseHardware = CircuitRelease;
        AcxCircuitInitSetAcxCircuitPnpPowerCallbacks(init, &pnp);
    }
    if (NT_SUCCESS(status)) {
        status = AcxCircuitInitAssignAcxCreateStreamCallback(init, CreateStreamTrampoline);
    }
    ACXCIRCUIT made = nullptr;
    if (NT_SUCCESS(status)) {
        status = AcxCircuitCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &init, &made);
    }
    if (!NT_SUCCESS(status)) {
        // Until AcxCircuitCreate succeeds, init is released here.
        AcxCircuitInitFree(init);
        return status;
    }
    status = BuildPins(device, made, plan);
    if (NT_SUCCESS(status)) {
        status = AcxDeviceAddCircuit(device, made);
    }
    if (!NT_SUCCESS(status)) {
        // Once the circuit exists, a later failure deletes it instead.
        WdfObjectDelete(made);
        return status;
    }
    *circuit = made;
    return STATUS_SUCCESS;
}

// ---- Fixture ----

void AcxTest::SetUp() {
    // The shared statics outlive each test, so they are reset before a fresh module is loaded with
    // default options.
    Log().Clear();
    ClearAnswers();
    LastCreateStream() = CreateStreamCall{};
    SetCreateStreamBehaviour(nullptr);
    Reload({});
}

void AcxTest::TearDown() {
    // Streams are deleted before the module is unloaded. The behaviour is cleared so none carries
    // over into the next test.
    for (ACXSTREAM stream : opened_) {
        cvsim::acx::DeleteStream(stream);
    }
    if (module_ != nullptr) {
        system_.Unload(module_);
        module_ = nullptr;
    }
    SetCreateStreamBehaviour(nullptr);
}

void AcxTest::Reload(const cvsim::LoadOptions& options) {
    // Any loaded module is unloaded first. If an ASSERT fails, the function returns early and
    // device_ is not updated.
    if (module_ != nullptr) {
        system_.Unload(module_);
        module_ = nullptr;
    }
    ASSERT_EQ(system_.Load(&TestModuleEntry, options, &module_), STATUS_SUCCESS);
    ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
    device_ = system_.Device(module_);
}

ACXCIRCUIT AcxTest::AddStandardCircuit() {
    // Three formats, with 48 kHz mono 16-bit PCM as the default, and one default-mode list. On
    // failure the EXPECT records it and the function returns null.
    CircuitPlan plan;
    plan.Formats = {MakeDescriptor(48000, 1, 16, false), MakeDescriptor(48000, 2, 16, false),
                    MakeDescriptor(16000, 2, 32, true)};
    plan.Modes = {AUDIO_SIGNALPROCESSINGMODE_DEFAULT};
    ACXCIRCUIT circuit = nullptr;
    EXPECT_EQ(BuildCircuit(device_, plan, &circuit), STATUS_SUCCESS);
    return circuit;
}

cvsim::acx::CreateStreamResult AcxTest::OpenStream(ACXCIRCUIT circuit, const GUID* mode) {
    // Always asks for 48 kHz stereo 16-bit PCM, the second format of the standard plan, with no
    // pin given. Only streams that were actually made are tracked for TearDown.
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE descriptor = MakeDescriptor(48000, 2, 16, false);
    cvsim::acx::CreateStreamResult result =
        cvsim::acx::CreateStream(circuit, nullptr, cvsim::acx::DescriptorFor(descriptor.WaveFormatExt), mode);
    if (result.Stream != nullptr) {
        opened_.push_back(result.Stream);
    }
    return result;
}

} // namespace acxtest
