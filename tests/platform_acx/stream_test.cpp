// Streams opened by the audio stack through a circuit's create-stream callback: what the callback
// is given, what the stream keeps, how its callbacks are reached, and how it ends.
#include "acx_test_driver.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace acxtest {
namespace {

using cvsim::acx::CreateStream;
using cvsim::acx::DescribeStream;
using cvsim::acx::DescriptorFor;

// Each test starts with the standard circuit already added to the device, and keeps that circuit
// and its first pin's handle for comparison with what the create-stream callback and the stream
// report.
class StreamTest : public AcxTest {
protected:
    void SetUp() override {
        AcxTest::SetUp();
        circuit_ = AddStandardCircuit();
        ASSERT_NE(circuit_, nullptr);
        // at(0) throws std::out_of_range if there is no circuit or no pin, so the fixture relies
        // on AddStandardCircuit leaving this circuit first in the device's list and giving it at
        // least one pin.
        pin_ = cvsim::acx::Circuits(device_).at(0).Pins.at(0).Handle;
    }

    ACXCIRCUIT circuit_ = nullptr;
    ACXPIN pin_ = nullptr;
};

TEST_F(StreamTest, TheCreateStreamCallbackGetsWhatTheAudioStackOffers) {
    // The RAW mode is passed so the test can tell it apart from the DEFAULT mode used elsewhere.
    cvsim::acx::CreateStreamResult result = OpenStream(circuit_, &AUDIO_SIGNALPROCESSINGMODE_RAW);
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    const CreateStreamCall& call = LastCreateStream();
    EXPECT_EQ(call.Device, device_);
    EXPECT_EQ(call.Circuit, circuit_);
    EXPECT_EQ(call.Pin, pin_);
    EXPECT_TRUE(call.HadMode);
    EXPECT_TRUE(IsEqualGUID(call.Mode, AUDIO_SIGNALPROCESSINGMODE_RAW));
    EXPECT_EQ(call.ObjectBag, nullptr);
    // The callback is expected at PASSIVE_LEVEL even though notifications on the same stream are
    // sent at DISPATCH_LEVEL.
    EXPECT_EQ(call.Irql, PASSIVE_LEVEL);
    ASSERT_TRUE(call.HadWaveFormat);
    EXPECT_EQ(Read(call.WaveFormat.nSamplesPerSec), 48000u);
    EXPECT_EQ(Read(call.WaveFormat.nChannels), 2);
    // The handle the audio stack receives must be the very one the driver's callback created and
    // stored in its call record.
    EXPECT_EQ(result.Stream, call.Stream);

    // The stream carries the driver's zero-filled context and what it was created with.
    TEST_STREAM_CONTEXT* context = TestStreamContext(result.Stream);
    ASSERT_NE(context, nullptr);
    // Marker still being zero shows that creation left the driver's context untouched and
    // zero-filled.
    EXPECT_EQ(context->Marker, 0u);
    std::optional<cvsim::acx::StreamInfo> info = DescribeStream(result.Stream);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Circuit, circuit_);
    EXPECT_EQ(info->Pin, pin_);
    EXPECT_TRUE(IsEqualGUID(info->Mode.value(), AUDIO_SIGNALPROCESSINGMODE_RAW));
    EXPECT_TRUE(info->SupportsNotifications);
    EXPECT_EQ(info->ExecutionLevel, WdfExecutionLevelPassive);
    // A successful creation leaves the stream held by the stack and not deleted; later tests rely
    // on this to show the change after DeleteStream.
    EXPECT_TRUE(info->HeldByStack);
    EXPECT_FALSE(info->Deleted);

    // The offered data-format object lived for the call only.
    cvsim::VerifierRecorder recorder;
    // The format handle the callback was given is deleted once the call returns, so reading it now
    // yields null and the verifier reports a deleted handle.
    EXPECT_EQ(AcxDataFormatGetWaveFormatEx(call.Format), nullptr);
    EXPECT_TRUE(recorder.Saw(cvsim::rules::DeletedHandle));
}

// Each case gives the raw bytes the stack offers and which views the callback should see: a plain
// WAVEFORMATEX and, on top of it, the extensible view.
struct OfferCase {
    const char* Name;
    std::vector<uint8_t> Descriptor;
    bool WaveFormatEx;
    bool Extensible;
};

TEST_F(StreamTest, OffersAreWrappedSoThatTheDriverSeesTheRightViews) {
    // Mono 16-bit PCM at 16000 Hz: block align 2 bytes, so 16000 × 2 = 32000 bytes per second, and
    // cbSize 0 means no extension.
    WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
    WAVEFORMATEXTENSIBLE shortExtensible = MakeDescriptor(24000, 2, 24, false).WaveFormatExt;
    // A full WAVEFORMATEXTENSIBLE needs cbSize 22 for its extra fields; 21 is one byte short, so
    // the case expects the WAVEFORMATEX view but not the extensible one.
    shortExtensible.Format.cbSize = 21;
    KSDATAFORMAT bare = MakeDescriptor(48000, 1, 16, false).DataFormat;
    // With FormatSize equal to just the KSDATAFORMAT header, no wave format follows it, so the
    // callback should get neither view.
    bare.FormatSize = sizeof(KSDATAFORMAT);
    const OfferCase cases[] = {
        {"WAVEFORMATEX", DescriptorFor(pcm), true, false},
        {"WAVEFORMATEXTENSIBLE", DescriptorFor(MakeDescriptor(24000, 2, 24, false).WaveFormatExt), true,
         true},
        {"extensible with cbSize 21", DescriptorFor(shortExtensible), true, false},
        {"no wave format",
         std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&bare),
                              reinterpret_cast<uint8_t*>(&bare) + sizeof(bare)),
         false, false},
    };
    for (const OfferCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A driver that looks at the offer and refuses it, as for an unsupported format.
        SetCreateStreamBehaviour([](auto...) { return STATUS_NO_MATCH; });
        cvsim::acx::CreateStreamResult result =
            CreateStream(circuit_, nullptr, c.Descriptor, &AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
        EXPECT_EQ(result.Status, STATUS_NO_MATCH);
        EXPECT_EQ(result.Stream, nullptr);
        EXPECT_EQ(LastCreateStream().HadWaveFormat, c.WaveFormatEx);
        EXPECT_EQ(LastCreateStream().HadExtensible, c.Extensible);
    }
    // Without a mode the callback gets a null mode pointer.
    SetCreateStreamBehaviour(nullptr);
    cvsim::acx::CreateStreamResult result = OpenStream(circuit_, nullptr);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_FALSE(LastCreateStream().HadMode);
    // The stream records no mode, rather than a default one, when none was offered.
    EXPECT_FALSE(DescribeStream(result.Stream)->Mode.has_value());
}

// The helpers return the callback's status wrapped in an optional, and std::nullopt when the
// stream has no such callback registered.
TEST_F(StreamTest, RegisteredCallbacksAreCalledAndMissingOnesReported) {
    ACXSTREAM stream = OpenStream(circuit_).Stream;
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(cvsim::acx::Run(stream), std::optional<NTSTATUS>(STATUS_SUCCESS));
    EXPECT_EQ(cvsim::acx::Pause(stream), std::optional<NTSTATUS>(STATUS_SUCCESS));
    ULONG current = 0;
    EXPECT_EQ(cvsim::acx::GetCurrentPacket(stream, &current), std::optional<NTSTATUS>(STATUS_SUCCESS));
    EXPECT_EQ(current, CurrentPacketAnswer);
    ACX_RTPACKET packets[2] = {};
    EXPECT_TRUE(cvsim::acx::FreeRtPackets(stream, packets, 2));
    // GetCurrentPacket leaves no entry in the log; only run, pause and the freed packet count (2)
    // appear, in call order.
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{"run", "pause", "free 2"}));

    // The test driver registers no prepare, capture-packet or latency callback.
    EXPECT_EQ(cvsim::acx::PrepareHardware(stream), std::nullopt);
    ULONG last = 0;
    ULONGLONG qpc = 0;
    BOOLEAN more = FALSE;
    EXPECT_EQ(cvsim::acx::GetCapturePacket(stream, &last, &qpc, &more), std::nullopt);
    ULONG fifo = 0;
    ULONG delay = 0;
    EXPECT_EQ(cvsim::acx::GetHwLatency(stream, &fifo, &delay), std::nullopt);
    EXPECT_TRUE(cvsim::acx::HasCallback(stream, cvsim::acx::StreamCallback::Run));
    EXPECT_FALSE(cvsim::acx::HasCallback(stream, cvsim::acx::StreamCallback::PrepareHardware));
    EXPECT_TRUE(cvsim::acx::HasCallback(stream, cvsim::acx::StreamCallback::FreeRtPackets));
    EXPECT_FALSE(cvsim::acx::HasCallback(stream, cvsim::acx::StreamCallback::SetRenderPacket));
}

TEST_F(StreamTest, DeletingRunsCleanupNowAndDestroyWhenTheLastReferenceGoes) {
    ACXSTREAM stream = OpenStream(circuit_).Stream;
    ASSERT_NE(stream, nullptr);
    // The extra reference keeps the object alive after its deletion, which separates cleanup from
    // destroy.
    WdfObjectReference(stream); // as the engine holds a stream during a tick
    EXPECT_EQ(cvsim::acx::DeleteStream(stream), STATUS_SUCCESS);
    // Deletion runs cleanup at once; destroy waits for the reference taken above.
    EXPECT_EQ(Log().Events(), std::vector<std::string>{"cleanup"});
    // The audio stack let go: it can neither call the stream nor delete it again.
    EXPECT_EQ(cvsim::acx::Run(stream), std::nullopt);
    EXPECT_EQ(cvsim::acx::DeleteStream(stream), STATUS_INVALID_HANDLE);
    // Dropping the last reference runs destroy, after which the stream is no longer described at
    // all.
    WdfObjectDereference(stream);
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{"cleanup", "destroy"}));
    EXPECT_FALSE(DescribeStream(stream).has_value());
}

TEST_F(StreamTest, AStreamTheDriverGivesUpOnIsDeleted) {
    ACXSTREAM made = nullptr;
    SetCreateStreamBehaviour([&](WDFDEVICE device, ACXCIRCUIT circuit, ACXPIN, PACXSTREAM_INIT init,
                                 ACXDATAFORMAT, const GUID*, ACXOBJECTBAG) {
        // The stream object is created successfully, yet the callback returns failure; the
        // expectations below show it is deleted and fully destroyed, and the stack receives no
        // handle.
        EXPECT_EQ(StandardCreateStream(device, circuit, init, true, &made), STATUS_SUCCESS);
        return STATUS_INVALID_DEVICE_STATE;
    });
    cvsim::acx::CreateStreamResult result = OpenStream(circuit_);
    EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(result.Stream, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{"cleanup", "destroy"}));
    EXPECT_FALSE(DescribeStream(made).has_value());
}

TEST_F(StreamTest, TheCreationHookRunsBetweenTheObjectAndTheReturn) {
    ACXSTREAM seen = nullptr;
    bool returnedYet = true;
    ACXSTREAM made = nullptr;
    SetCreateStreamBehaviour([&](WDFDEVICE device, ACXCIRCUIT circuit, ACXPIN, PACXSTREAM_INIT init,
                                 ACXDATAFORMAT, const GUID*, ACXOBJECTBAG) {
        // returnedYet brackets the creation call, so the hook can show it ran inside
        // StandardCreateStream.
        returnedYet = false;
        NTSTATUS status = StandardCreateStream(device, circuit, init, true, &made);
        returnedYet = true;
        return status;
    });
    // The hook sees a stream whose context already exists while made is still null, meaning it
    // runs after the object is created but before its handle is handed back to the driver.
    ASSERT_TRUE(cvsim::acx::SetStreamCreatedHook(device_, [&](ACXSTREAM stream) {
        seen = stream;
        EXPECT_FALSE(returnedYet);
        EXPECT_EQ(made, nullptr);
        EXPECT_NE(TestStreamContext(stream), nullptr);
    }));
    cvsim::acx::CreateStreamResult result = OpenStream(circuit_);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(seen, result.Stream);
}

TEST_F(StreamTest, ACircuitRemovedDuringCreationTakesTheNewStreamWithIt) {
    // As a device release between a creation's reservation and its publication: the new stream
    // goes with its circuit, and the driver, finding that at publication, fails the creation.
    cvsim::acx::SetStreamCreatedHook(
        device_, [&](ACXSTREAM) { EXPECT_EQ(AcxDeviceRemoveCircuit(device_, circuit_), STATUS_SUCCESS); });
    SetCreateStreamBehaviour([&](WDFDEVICE device, ACXCIRCUIT circuit, ACXPIN, PACXSTREAM_INIT init,
                                 ACXDATAFORMAT, const GUID*, ACXOBJECTBAG) {
        ACXSTREAM stream = nullptr;
        NTSTATUS status = StandardCreateStream(device, circuit, init, true, &stream);
        EXPECT_EQ(status, STATUS_SUCCESS);
        // The object is deleted but still there: its context stays readable.
        EXPECT_TRUE(DescribeStream(stream)->Deleted);
        EXPECT_NE(TestStreamContext(stream), nullptr);
        EXPECT_EQ(Log().Events(), std::vector<std::string>{"cleanup"});
        return STATUS_INVALID_DEVICE_STATE;
    });
    cvsim::acx::CreateStreamResult result = OpenStream(circuit_);
    EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(result.Stream, nullptr);
    EXPECT_EQ(Log().Events(), (std::vector<std::string>{"cleanup", "destroy"}));
    // The removal done in the hook holds: the device is left with no circuit.
    EXPECT_TRUE(cvsim::acx::Circuits(device_).empty());
}

TEST_F(StreamTest, AStreamInitMakesOneStreamAndOnlyDuringItsCall) {
    PACXSTREAM_INIT kept = nullptr;
    SetCreateStreamBehaviour([&](WDFDEVICE device, ACXCIRCUIT circuit, ACXPIN, PACXSTREAM_INIT init,
                                 ACXDATAFORMAT, const GUID*, ACXOBJECTBAG) {
        // The init is kept so it can be used again after the callback has returned.
        kept = init;
        NTSTATUS status = StandardCreateStream(device, circuit, init, true, &LastCreateStream().Stream);
        cvsim::VerifierRecorder recorder;
        ACXSTREAM second = nullptr;
        // A second creation from the same init within the same call is refused with
        // STATUS_INVALID_DEVICE_STATE, leaves the output null, and is reported to the verifier as
        // an invalid parameter.
        EXPECT_EQ(StandardCreateStream(device, circuit, init, true, &second), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(second, nullptr);
        EXPECT_TRUE(recorder.Saw(cvsim::rules::InvalidParameter));
        return status;
    });
    ASSERT_EQ(OpenStream(circuit_).Status, STATUS_SUCCESS);
    cvsim::VerifierRecorder recorder;
    // After the call the init is no longer known, so using it is reported as StreamInitUnknown.
    AcxStreamInitSetAcxRtStreamSupportsNotifications(kept);
    EXPECT_TRUE(recorder.Saw(cvsim::acx::rules::StreamInitUnknown));
}

TEST_F(StreamTest, CreationIsRefusedWhereNoStreamCanBeOpened) {
    std::vector<uint8_t> offer = DescriptorFor(MakeDescriptor(48000, 1, 16, false).WaveFormatExt);
    const GUID* mode = &AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    // A circuit not added to a device.
    PACXCIRCUIT_INIT init = AcxCircuitInitAllocate(device_);
    ASSERT_NE(init, nullptr);
    ACXCIRCUIT loose = nullptr;
    ASSERT_EQ(AcxCircuitCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &init, &loose), STATUS_SUCCESS);
    // The checks run from the circuit outward: a circuit not yet on a device gives
    // STATUS_INVALID_HANDLE, before any callback question arises.
    EXPECT_EQ(CreateStream(loose, nullptr, offer, mode).Status, STATUS_INVALID_HANDLE);
    // Added, but without a create-stream callback.
    ASSERT_EQ(AcxDeviceAddCircuit(device_, loose), STATUS_SUCCESS);
    EXPECT_EQ(CreateStream(loose, nullptr, offer, mode).Status, STATUS_NOT_SUPPORTED);
    // A pin that is not one of the circuit's.
    ACX_PIN_CONFIG config;
    ACX_PIN_CONFIG_INIT(&config);
    config.Type = AcxPinTypeSink;
    ACXPIN stranger = nullptr;
    ASSERT_EQ(AcxPinCreate(loose, WDF_NO_OBJECT_ATTRIBUTES, &config, &stranger), STATUS_SUCCESS);
    // The pin belongs to the loose circuit, so offering it to the standard circuit gives
    // STATUS_INVALID_HANDLE.
    EXPECT_EQ(CreateStream(circuit_, stranger, offer, mode).Status, STATUS_INVALID_HANDLE);
    // Less than a KSDATAFORMAT.
    EXPECT_EQ(CreateStream(circuit_, nullptr, std::span(offer).first(sizeof(KSDATAFORMAT) - 1), mode).Status,
              STATUS_INVALID_PARAMETER);
    // The record's Circuit is still null, which shows that none of the refused creations reached
    // the driver's callback.
    EXPECT_EQ(LastCreateStream().Circuit, nullptr); // the driver was never called
}

TEST_F(StreamTest, StreamsOpenedAndClosedOnManyThreadsStayApart) {
    SetCreateStreamBehaviour([](WDFDEVICE device, ACXCIRCUIT circuit, ACXPIN, PACXSTREAM_INIT init,
                                ACXDATAFORMAT, const GUID*, ACXOBJECTBAG) {
        ACXSTREAM stream = nullptr;
        // The handle goes into a local variable, so the threads never write the shared call
        // record's Stream field.
        return StandardCreateStream(device, circuit, init, true, &stream);
    });
    constexpr int Threads = 4;
    constexpr int Rounds = 50;
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            std::vector<uint8_t> offer = DescriptorFor(MakeDescriptor(48000, 2, 16, false).WaveFormatExt);
            // 4 threads × 50 rounds make 200 create, run, notify and delete cycles; every count
            // checked below must equal 200.
            for (ULONG round = 0; round < Rounds; ++round) {
                cvsim::acx::CreateStreamResult result =
                    CreateStream(circuit_, nullptr, offer, &AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
                ASSERT_EQ(result.Status, STATUS_SUCCESS);
                ACXSTREAM stream = result.Stream;
                cvsim::acx::SetPacketCompleteListener(stream,
                                                      [&, stream](const cvsim::acx::PacketCompletion& c) {
                                                          EXPECT_EQ(c.Stream, stream);
                                                          ++delivered;
                                                      });
                EXPECT_EQ(cvsim::acx::Run(stream), std::optional<NTSTATUS>(STATUS_SUCCESS));
                EXPECT_EQ(
                    cvsim::RunAtIrql(DISPATCH_LEVEL,
                                     [&] { return AcxRtStreamNotifyPacketComplete(stream, round, round); }),
                    STATUS_SUCCESS);
                // No extra reference is held here, so deletion runs both cleanup and destroy,
                // which is why each of them counts 200 as well.
                EXPECT_EQ(cvsim::acx::DeleteStream(stream), STATUS_SUCCESS);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(delivered.load(), Threads * Rounds);
    std::vector<std::string> events = Log().Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "run"), Threads * Rounds);
    EXPECT_EQ(std::count(events.begin(), events.end(), "cleanup"), Threads * Rounds);
    EXPECT_EQ(std::count(events.begin(), events.end(), "destroy"), Threads * Rounds);
}

} // namespace
} // namespace acxtest
