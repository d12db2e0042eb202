// Stream creation: the order of the refusals, slot reservation and reuse, serial numbers and
// tickets, and a device release between reservation and publication.
#include "stream_test_support.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace streamtest {
namespace {

using CreationTest = CableTest;

constexpr GUID UnknownMode{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

enum class ModeChoice { Null, Default, Communications, Unknown };
enum class CircuitChoice { Render, Capture, Foreign };

const GUID* ModeOf(ModeChoice choice) {
    switch (choice) {
        case ModeChoice::Null:
            return nullptr;
        case ModeChoice::Default:
            return &AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        case ModeChoice::Communications:
            return &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS;
        case ModeChoice::Unknown:
            return &UnknownMode;
    }
    return nullptr;
}

// A data-format object on the device, as the audio stack hands one to the create callback.
ACXDATAFORMAT MakeDataFormat(WDFDEVICE device, const StreamFormat& format) {
    std::vector<uint8_t> descriptor = OfferedFormat(format);
    ACX_DATAFORMAT_CONFIG config;
    ACX_DATAFORMAT_CONFIG_INIT_KS(&config, descriptor.data());
    ACXDATAFORMAT handle = nullptr;
    EXPECT_EQ(AcxDataFormatCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &config, &handle), STATUS_SUCCESS);
    return handle;
}

// Each row passes every test before the one it is about and fails that one; the refusals must come
// in the order format, mode pointer, device state, circuit, mode set, slot. None of them may leave
// a reservation, a ticket or a serial number behind.
TEST_F(CreationTest, RefusalsComeInTheOrderOfTheirTests) {
    struct Row {
        const char* Name;
        bool DeviceActive;
        bool FormatSupported;
        ModeChoice Mode;
        CircuitChoice Circuit;
        NTSTATUS Expected;
    };
    const Row rows[] = {
        {"unsupported format beats everything", true, false, ModeChoice::Null, CircuitChoice::Foreign,
         STATUS_NO_MATCH},
        {"unsupported format on a full slot", true, false, ModeChoice::Default, CircuitChoice::Render,
         STATUS_NO_MATCH},
        {"unsupported format on a released device", false, false, ModeChoice::Null, CircuitChoice::Foreign,
         STATUS_NO_MATCH},
        {"no mode beats device state", false, true, ModeChoice::Null, CircuitChoice::Foreign,
         STATUS_NOT_SUPPORTED},
        {"device state beats circuit and mode", false, true, ModeChoice::Unknown, CircuitChoice::Foreign,
         STATUS_DEVICE_BUSY},
        {"circuit beats mode", true, true, ModeChoice::Unknown, CircuitChoice::Foreign,
         STATUS_INVALID_PARAMETER},
        {"mode beats a full slot", true, true, ModeChoice::Unknown, CircuitChoice::Render,
         STATUS_NOT_SUPPORTED},
        {"communications only records", true, true, ModeChoice::Communications, CircuitChoice::Render,
         STATUS_NOT_SUPPORTED},
        {"unknown mode on capture", true, true, ModeChoice::Unknown, CircuitChoice::Capture,
         STATUS_NOT_SUPPORTED},
        {"render slot taken", true, true, ModeChoice::Default, CircuitChoice::Render, STATUS_DEVICE_BUSY},
    };

    ACXSTREAM render = OpenRender(); // keeps slot 0 taken
    ASSERT_NE(render, nullptr);
    const PCV_ADAPTIVE_DEVICE device = DeviceContext();
    const ULONG64 tickets = device->TicketCounter;
    const ULONG64 serials = device->StreamSerialCounter;
    ACXDATAFORMAT supported = MakeDataFormat(Device(), Stereo16At48k);
    ACXDATAFORMAT unsupported = MakeDataFormat(Device(), StreamFormat{44100, 2, SampleTypePcm16});
    const ACXCIRCUIT foreign = reinterpret_cast<ACXCIRCUIT>(supported); // a framework object, not a circuit

    for (bool active : {true, false}) {
        if (!active) {
            ASSERT_EQ(ReleaseHardware(), STATUS_SUCCESS);
        }
        for (const Row& row : rows) {
            if (row.DeviceActive != active) {
                continue;
            }
            SCOPED_TRACE(row.Name);
            ACXCIRCUIT circuit = row.Circuit == CircuitChoice::Render    ? RenderCircuit()
                                 : row.Circuit == CircuitChoice::Capture ? CaptureCircuit()
                                                                         : foreign;
            NTSTATUS status =
                CircuitCreateStream(Device(), circuit, nullptr, nullptr,
                                    row.FormatSupported ? supported : unsupported, ModeOf(row.Mode), nullptr);
            EXPECT_EQ(status, row.Expected) << StatusName(status);
        }
    }
    EXPECT_EQ(device->TicketCounter, tickets);
    EXPECT_EQ(device->StreamSerialCounter, serials);
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        EXPECT_EQ(device->SlotReserved[slot], 0) << "slot " << slot;
    }
    WdfObjectDelete(supported);
    WdfObjectDelete(unsupported);
}

TEST_F(CreationTest, CommunicationsModeIsAcceptedForCapture) {
    ACXSTREAM capture = Open(CaptureCircuit(), Mono16At48k, &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS);
    ASSERT_NE(capture, nullptr);
    EXPECT_TRUE(IsEqualGUID(Context(capture)->ModeGuid, AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS));
    ACXSTREAM raw = Open(CaptureCircuit(), Mono16At48k, &AUDIO_SIGNALPROCESSINGMODE_RAW);
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(IsEqualGUID(Context(raw)->ModeGuid, AUDIO_SIGNALPROCESSINGMODE_RAW));
}

// Slots are taken in order, a freed slot is reused, each published stream gets the next serial and
// every reservation the next ticket; the publication event describes the stream.
TEST_F(CreationTest, SlotsSerialsAndTicketsAreHandedOutInOrder) {
    const PCV_ADAPTIVE_DEVICE device = DeviceContext();
    const StreamFormat captureFormats[] = {Stereo24At48k, MonoFloatAt16k, Stereo16At24k, Mono16At48k};
    const ULONG expectedBlockAlign[] = {6, 4, 4, 2};

    ACXSTREAM render = OpenRender();
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(Context(render)->Slot, 0u);
    EXPECT_EQ(Context(render)->SerialNumber, 1u);
    std::vector<ACXSTREAM> captures;
    for (int i = 0; i < 4; ++i) {
        ACXSTREAM capture = OpenCapture(captureFormats[i]);
        ASSERT_NE(capture, nullptr);
        PCV_ADAPTIVE_STREAM context = Context(capture);
        EXPECT_EQ(context->Slot, ULONG(i + 1));
        EXPECT_EQ(context->SerialNumber, ULONG64(i + 2));
        EXPECT_EQ(context->BlockAlign, expectedBlockAlign[i]);
        EXPECT_EQ(context->LastCapturePacket, NoPacketNumber);
        EXPECT_EQ(context->LastCapturePacketRead, NoPacketNumber);
        EXPECT_TRUE(context->Attached);
        EXPECT_EQ(device->Slots[i + 1], context);
        captures.push_back(capture);
    }
    EXPECT_EQ(device->TicketCounter, 5u);

    auto events = WithNumber(TakeStreamEvents(), 22);
    ASSERT_EQ(events.size(), 5u);
    const cvreport::TraceRecord& floatMono = events[2];
    EXPECT_EQ(Value(floatMono, "SerialNumber"), 3u);
    EXPECT_EQ(Value(floatMono, "Slot"), 2u);
    EXPECT_EQ(Value(floatMono, "SampleRate"), 16000u);
    EXPECT_EQ(Value(floatMono, "Channels"), 1u);
    EXPECT_EQ(Value(floatMono, "SampleType"), ULONG(SampleTypeFloat32));
    EXPECT_EQ(Value(floatMono, "BlockAlign"), 4u);
    ASSERT_EQ(floatMono.Values.back().Name, "ModeGuid");
    EXPECT_TRUE(IsEqualGUID(floatMono.Values.back().Guid, AUDIO_SIGNALPROCESSINGMODE_DEFAULT));

    EXPECT_EQ(TryOpen(CaptureCircuit(), Mono16At48k).Status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(TryOpen(RenderCircuit(), Mono16At48k).Status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(device->TicketCounter, 5u) << "a full circuit reserves nothing";

    Close(captures[1]); // slot 2
    EXPECT_EQ(device->Slots[2], nullptr);
    ACXSTREAM again = OpenCapture();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Context(again)->Slot, 2u);
    EXPECT_EQ(Context(again)->SerialNumber, 6u);
    EXPECT_EQ(device->SlotTicket[2], 6u);
}

// A device release (and optionally a new prepare) inside AcxRtStreamCreate, after the slot was
// reserved and before publication: the creation must not publish into the device's new state. The
// half-made stream is deleted, its device reference dropped, and the slot stays usable.
TEST_F(CreationTest, DeviceReleasedBeforePublicationRefusesTheStream) {
    for (bool prepareAgain : {false, true}) {
        SCOPED_TRACE(prepareAgain ? "released and prepared again" : "released");
        const PCV_ADAPTIVE_DEVICE device = DeviceContext();
        const ULONG64 tickets = device->TicketCounter;
        const ULONG64 serials = device->StreamSerialCounter;
        const ULONG64 generation = device->Generation;
        const size_t objects = system_.Ledger(module_).LiveObjects;
        TakeStreamEvents();

        ASSERT_TRUE(cvsim::acx::SetStreamCreatedHook(Device(), [&](ACXSTREAM) {
            EXPECT_EQ(ReleaseHardware(), STATUS_SUCCESS);
            if (prepareAgain) {
                EXPECT_EQ(PrepareHardware(), STATUS_SUCCESS);
            }
        }));
        auto result = TryOpen(RenderCircuit(), Stereo16At48k);
        ASSERT_TRUE(cvsim::acx::SetStreamCreatedHook(Device(), {}));

        EXPECT_EQ(result.Status, STATUS_INVALID_DEVICE_STATE) << StatusName(result.Status);
        EXPECT_EQ(result.Stream, nullptr);
        EXPECT_EQ(device->TicketCounter, tickets + 1) << "the reservation took a ticket";
        EXPECT_EQ(device->StreamSerialCounter, serials) << "an unpublished stream takes no serial";
        EXPECT_EQ(device->Slots[0], nullptr);
        EXPECT_EQ(device->SlotReserved[0], 0);
        auto events = TakeStreamEvents();
        EXPECT_TRUE(WithNumber(events, 22).empty());
        auto destroyed = WithNumber(events, 21);
        ASSERT_EQ(destroyed.size(), 1u) << "the half-made stream is destroyed";
        EXPECT_EQ(Value(destroyed[0], "SerialNumber"), 0u);
        EXPECT_EQ(Value(destroyed[0], "HoldsDeviceReference"), 1u)
            << "destroy drops the creation's reference";

        if (!prepareAgain) {
            ASSERT_EQ(PrepareHardware(), STATUS_SUCCESS);
        }
        EXPECT_EQ(device->Generation, generation + 1);
        EXPECT_EQ(system_.Ledger(module_).LiveObjects, objects) << "nothing of the failed creation is left";
        ACXSTREAM render = OpenRender();
        ASSERT_NE(render, nullptr);
        EXPECT_EQ(Context(render)->Slot, 0u);
        Close(render);
    }
}

// Two creations of the render stream straddle a device release: the first reserves slot 0, the
// device is released and prepared again, and a second creation reserves slot 0 anew and is held
// inside AcxRtStreamCreate while the first finishes. The first must fail without clearing the
// second's reservation (its ticket is no longer the slot's), so the second still publishes.
TEST_F(CreationTest, LateCreationLeavesANewerReservationAlone) {
    std::mutex mutex;
    std::condition_variable changed;
    bool innerHeld = false;
    bool innerMayGo = false;
    int hookCalls = 0;
    cvsim::acx::CreateStreamResult inner;
    std::thread second;

    ASSERT_TRUE(cvsim::acx::SetStreamCreatedHook(Device(), [&](ACXSTREAM) {
        std::unique_lock lock(mutex);
        if (++hookCalls == 1) { // the first creation, between its reservation and its publication
            lock.unlock();
            EXPECT_EQ(ReleaseHardware(), STATUS_SUCCESS);
            EXPECT_EQ(PrepareHardware(), STATUS_SUCCESS);
            ACXCIRCUIT circuit = RenderCircuit();
            second = std::thread([&, circuit] {
                inner = cvsim::acx::CreateStream(circuit, nullptr, OfferedFormat(Stereo16At48k),
                                                 &AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
            });
            lock.lock();
            changed.wait(lock, [&] { return innerHeld; });
        } else { // the second creation, holding its reservation
            innerHeld = true;
            changed.notify_all();
            changed.wait(lock, [&] { return innerMayGo; });
        }
    }));

    auto outer = TryOpen(RenderCircuit(), Stereo16At48k);
    const PCV_ADAPTIVE_DEVICE device = DeviceContext();
    EXPECT_EQ(outer.Status, STATUS_INVALID_DEVICE_STATE) << StatusName(outer.Status);
    EXPECT_EQ(device->SlotReserved[0], 1) << "the newer reservation survives the older creation";
    {
        std::lock_guard lock(mutex);
        innerMayGo = true;
    }
    changed.notify_all();
    second.join();
    ASSERT_TRUE(cvsim::acx::SetStreamCreatedHook(Device(), {}));

    ASSERT_EQ(inner.Status, STATUS_SUCCESS) << StatusName(inner.Status);
    streams_.push_back(inner.Stream);
    EXPECT_EQ(device->Slots[0], Context(inner.Stream));
    EXPECT_EQ(device->SlotReserved[0], 0);
    EXPECT_EQ(Context(inner.Stream)->SerialNumber, 1u);
    EXPECT_EQ(device->TicketCounter, 2u);
}

} // namespace
} // namespace streamtest
