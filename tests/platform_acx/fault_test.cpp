// Every ACX call that creates, adds, removes, assigns or initialises, and the packet notification,
// can be told to fail; the failure reaches the driver as the status the test chose and leaves no object
// behind (the unload at the end of each test checks the ledger and the object count).
#include "acx_test_driver.h"

namespace acxtest {
namespace {

constexpr NTSTATUS Injected = STATUS_DEVICE_NOT_READY;

class FaultTest : public AcxTest {
protected:
    CircuitPlan Plan() const {
        CircuitPlan plan;
        plan.Formats = {MakeDescriptor(48000, 1, 16, false), MakeDescriptor(16000, 2, 16, false)};
        plan.Modes = {AUDIO_SIGNALPROCESSINGMODE_DEFAULT};
        return plan;
    }
};

struct BuildFault {
    const char* Operation;
    NTSTATUS Expected; // what the building driver returns
};

// Routines that return a pointer fail with null; the driver turns that into its own status.
const BuildFault BuildFaults[] = {
    {"AcxCircuitInitAllocate", STATUS_INSUFFICIENT_RESOURCES},
    {"AcxCircuitInitAssignName", Injected},
    {"AcxCircuitInitAssignAcxCreateStreamCallback", Injected},
    {"AcxCircuitCreate", Injected},
    {"AcxPinCreate", Injected},
    {"AcxPinGetRawDataFormatList", STATUS_INSUFFICIENT_RESOURCES},
    {"AcxDataFormatCreate", Injected},
    {"AcxDataFormatListAddDataFormat", Injected},
    {"AcxDataFormatListAssignDefaultDataFormat", Injected},
    {"AcxDataFormatListCreate", Injected},
    {"AcxPinAssignModeDataFormatList", Injected},
    {"AcxCircuitAddPins", Injected},
    {"AcxDeviceAddCircuit", Injected},
};

TEST_F(FaultTest, EachCircuitBuildingCallFailsWhenTold) {
    for (const BuildFault& fault : BuildFaults) {
        SCOPED_TRACE(fault.Operation);
        uint64_t injectedBefore = cvsim::Faults::InjectedFailures();
        cvsim::Faults::FailNth(fault.Operation, 1, Injected);
        ACXCIRCUIT circuit = nullptr;
        EXPECT_EQ(BuildCircuit(device_, Plan(), &circuit), fault.Expected);
        EXPECT_EQ(circuit, nullptr);
        EXPECT_EQ(cvsim::Faults::InjectedFailures(), injectedBefore + 1);
        EXPECT_TRUE(cvsim::acx::Circuits(device_).empty());
        cvsim::Faults::Clear();
    }
}

TEST_F(FaultTest, WalkingEveryFailurePointLeavesNothingBehind) {
    uint64_t failures = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        cvsim::Faults::Clear();
        uint64_t injectedBefore = cvsim::Faults::InjectedFailures();
        cvsim::Faults::FailNthOfAny(n, Injected);
        ACXCIRCUIT circuit = nullptr;
        NTSTATUS status = BuildCircuit(device_, Plan(), &circuit);
        if (cvsim::Faults::InjectedFailures() == injectedBefore) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            ASSERT_EQ(cvsim::acx::Circuits(device_).size(), 1u);
            break;
        }
        ++failures;
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_TRUE(cvsim::acx::Circuits(device_).empty());
        ASSERT_LT(n, 1000u);
    }
    // Four circuit-init and circuit calls, two pins, the raw-list fetch, two lists of two formats
    // (create and add each, one default), the list creation and mode assignment, adding the pins
    // and adding the circuit: every one of them was a failure point.
    EXPECT_EQ(failures, 21u);
}

TEST_F(FaultTest, StreamInitCallsAndStreamCreationFailWhenTold) {
    ACXCIRCUIT circuit = nullptr;
    ASSERT_EQ(BuildCircuit(device_, Plan(), &circuit), STATUS_SUCCESS);
    for (const char* operation : {"AcxStreamInitAssignAcxStreamCallbacks",
                                  "AcxStreamInitAssignAcxRtStreamCallbacks", "AcxRtStreamCreate"}) {
        SCOPED_TRACE(operation);
        cvsim::Faults::FailNth(operation, 1, Injected);
        cvsim::acx::CreateStreamResult result = OpenStream(circuit);
        EXPECT_EQ(result.Status, Injected);
        EXPECT_EQ(result.Stream, nullptr);
        cvsim::Faults::Clear();
    }
    EXPECT_TRUE(Log().Events().empty()); // no stream object was ever made

    // Declaring notification support returns nothing on the platform: no injected fault reaches it.
    cvsim::Faults::FailAlways("AcxStreamInitSetAcxRtStreamSupportsNotifications", Injected);
    const uint64_t injectedBefore = cvsim::Faults::InjectedFailures();
    cvsim::acx::CreateStreamResult result = OpenStream(circuit);
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_TRUE(cvsim::acx::DescribeStream(result.Stream)->SupportsNotifications);
    EXPECT_EQ(cvsim::Faults::InjectedFailures(), injectedBefore);
    cvsim::Faults::Clear();
}

TEST_F(FaultTest, AFailedNotificationReachesNoListener) {
    ACXCIRCUIT circuit = nullptr;
    ASSERT_EQ(BuildCircuit(device_, Plan(), &circuit), STATUS_SUCCESS);
    ACXSTREAM stream = OpenStream(circuit).Stream;
    ASSERT_NE(stream, nullptr);
    std::vector<uint64_t> seen;
    cvsim::acx::SetPacketCompleteListener(
        stream, [&](const cvsim::acx::PacketCompletion& c) { seen.push_back(c.Packet); });
    cvsim::Faults::FailNth("AcxRtStreamNotifyPacketComplete", 2, STATUS_DATA_LATE_ERROR);
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] {
        EXPECT_EQ(AcxRtStreamNotifyPacketComplete(stream, 0, 10), STATUS_SUCCESS);
        EXPECT_EQ(AcxRtStreamNotifyPacketComplete(stream, 1, 20), STATUS_DATA_LATE_ERROR);
        EXPECT_EQ(AcxRtStreamNotifyPacketComplete(stream, 2, 30), STATUS_SUCCESS);
    });
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(cvsim::acx::DescribeStream(stream)->Notifications, 2u);
}

TEST_F(FaultTest, AFailedCircuitRemovalChangesNothing) {
    ACXCIRCUIT circuit = nullptr;
    ASSERT_EQ(BuildCircuit(device_, Plan(), &circuit), STATUS_SUCCESS);
    cvsim::Faults::FailNth("AcxDeviceRemoveCircuit", 1, Injected);
    EXPECT_EQ(AcxDeviceRemoveCircuit(device_, circuit), Injected);
    EXPECT_EQ(cvsim::acx::Circuits(device_).size(), 1u);
    EXPECT_EQ(AcxDeviceRemoveCircuit(device_, circuit), STATUS_SUCCESS);
    EXPECT_TRUE(cvsim::acx::Circuits(device_).empty());
}

TEST_F(FaultTest, DriverAndDeviceInitialisationFailWhenTold) {
    system_.Unload(module_);
    module_ = nullptr;
    cvsim::Faults::FailNth("AcxDriverInitialize", 1, Injected);
    cvsim::ModuleHandle module = nullptr;
    EXPECT_EQ(system_.Load(&TestModuleEntry, {}, &module), Injected);
    EXPECT_EQ(module, nullptr);

    for (const char* operation : {"AcxDeviceInitInitialize", "AcxDeviceInitialize"}) {
        SCOPED_TRACE(operation);
        ASSERT_EQ(system_.Load(&TestModuleEntry, {}, &module), STATUS_SUCCESS);
        cvsim::Faults::FailNth(operation, 1, Injected);
        EXPECT_EQ(system_.AddDevice(module), Injected);
        EXPECT_EQ(system_.Device(module), nullptr);
        system_.Unload(module);
    }
}

} // namespace
} // namespace acxtest
