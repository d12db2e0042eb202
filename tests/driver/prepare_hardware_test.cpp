// Prepare hardware: a device that is not idle is refused, and a failure at any step of building or
// adding the circuits leaves the device idle with nothing of the attempt left. The framework then
// releases the hardware once and the device has failed; once removed and added again, it prepares.
#include "cable_kit.h"
#include "driver/cv_driver.h"

#include <cvsim/acx.h>

#include <gtest/gtest.h>

namespace {

using cablekit::Cable;
using cablekit::EventId;

constexpr uint32_t RenderUnit = CvTraceUnitRenderCircuit;
constexpr uint32_t CaptureUnit = CvTraceUnitCaptureCircuit;
constexpr NTSTATUS Injected = STATUS_UNSUCCESSFUL;

// The device after a failed prepare: no circuit recorded or added, not active, no driver buffer,
// and no framework object beyond those it had before.
void ExpectIdle(Cable& cable, uint64_t objectsBefore) {
    const PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    EXPECT_EQ(device->Active, 0);
    EXPECT_EQ(device->RenderCircuit, nullptr);
    EXPECT_EQ(device->CaptureCircuit, nullptr);
    EXPECT_EQ(device->RenderCircuitAdded, 0);
    EXPECT_EQ(device->CaptureCircuitAdded, 0);
    EXPECT_TRUE(cvsim::acx::Circuits(cable.Device()).empty());
    EXPECT_EQ(cable.Ledger().LiveObjects, objectsBefore);
    EXPECT_EQ(cable.Ledger().CountWithTag(CvBufferPoolTag), 0u);
}

struct StepCase {
    const char* Name;
    const char* Operation;
    uint64_t Nth;
    NTSTATUS Expected;
    std::optional<EventId> CircuitEvent; // with the status as its value unless it is event 11
    int CircuitsReady;                   // circuits completed before the failure
};

class PrepareStepFailureTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(PrepareStepFailureTest, ReportsTheStepAndCleansUp) {
    const StepCase& c = GetParam();
    Cable cable;
    ASSERT_EQ(cable.Driver->AddDevice(), STATUS_SUCCESS);
    const uint64_t objectsBefore = cable.Ledger().LiveObjects;
    cable.TakeEvents();

    cvsim::Faults::FailNth(c.Operation, c.Nth, Injected);
    EXPECT_EQ(cable.Driver->PrepareHardware(), c.Expected);
    cvsim::Faults::Clear();

    const std::vector<cvreport::TraceRecord> events = cable.TakeEvents();
    std::vector<EventId> expected;
    if (c.CircuitsReady >= 1) {
        expected.push_back({RenderUnit, 16});
    }
    if (c.CircuitsReady >= 2) {
        expected.push_back({CaptureUnit, 16});
    }
    if (c.CircuitEvent) {
        expected.push_back(*c.CircuitEvent);
    }
    expected.push_back({CvTraceUnitDevice, 11}); // the shutdown of the failed prepare
    expected.push_back({CvTraceUnitDevice, 11}); // the framework's release that follows it
    ASSERT_EQ(Cable::Ids(events), expected);
    if (c.CircuitEvent && c.CircuitEvent->Number != 11) {
        EXPECT_EQ(events[static_cast<size_t>(c.CircuitsReady)].Value("Status"),
                  static_cast<uint32_t>(Injected));
    }
    ExpectIdle(cable, objectsBefore);
    // Only a failure to add a circuit comes after the device became active.
    const uint64_t activations = std::string(c.Operation) == "AcxDeviceAddCircuit" ? 1 : 0;
    EXPECT_EQ(cable.DeviceContext()->Generation, activations);
    EXPECT_TRUE(cable.System.DeviceFailed(cable.Driver->Module()));

    cable.Driver->RemoveDevice();
    ASSERT_EQ(cable.Driver->Start(), STATUS_SUCCESS);
    EXPECT_EQ(cvsim::acx::Circuits(cable.Device()).size(), 2u);
    cable.Driver->Unload();
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

// Pins are created render streaming, render bridge, capture streaming, capture bridge; data format
// lists render DEFAULT, capture DEFAULT, capture COMMUNICATIONS.
INSTANTIATE_TEST_SUITE_P(
    Steps, PrepareStepFailureTest,
    ::testing::Values(
        StepCase{"RenderInit", "AcxCircuitInitAllocate", 1, STATUS_INSUFFICIENT_RESOURCES,
                 EventId{RenderUnit, 11}, 0},
        StepCase{"CaptureInit", "AcxCircuitInitAllocate", 2, STATUS_INSUFFICIENT_RESOURCES,
                 EventId{CaptureUnit, 11}, 1},
        StepCase{"RenderName", "AcxCircuitInitAssignName", 1, Injected, EventId{RenderUnit, 12}, 0},
        StepCase{"CaptureName", "AcxCircuitInitAssignName", 2, Injected, EventId{CaptureUnit, 12}, 1},
        StepCase{"RenderCreateStream", "AcxCircuitInitAssignAcxCreateStreamCallback", 1, Injected,
                 EventId{RenderUnit, 13}, 0},
        StepCase{"CaptureCreateStream", "AcxCircuitInitAssignAcxCreateStreamCallback", 2, Injected,
                 EventId{CaptureUnit, 13}, 1},
        StepCase{"RenderCircuit", "AcxCircuitCreate", 1, Injected, EventId{RenderUnit, 14}, 0},
        StepCase{"CaptureCircuit", "AcxCircuitCreate", 2, Injected, EventId{CaptureUnit, 14}, 1},
        StepCase{"RenderStreamingPin", "AcxPinCreate", 1, Injected, std::nullopt, 0},
        StepCase{"RenderBridgePin", "AcxPinCreate", 2, Injected, EventId{RenderUnit, 10}, 0},
        StepCase{"CaptureBridgePin", "AcxPinCreate", 4, Injected, EventId{CaptureUnit, 10}, 1},
        StepCase{"CaptureCommunicationsList", "AcxDataFormatListCreate", 3, Injected, std::nullopt, 1},
        StepCase{"RenderAddPins", "AcxCircuitAddPins", 1, Injected, EventId{RenderUnit, 15}, 0},
        StepCase{"CaptureAddPins", "AcxCircuitAddPins", 2, Injected, EventId{CaptureUnit, 15}, 1},
        StepCase{"AddRender", "AcxDeviceAddCircuit", 1, Injected, std::nullopt, 2},
        StepCase{"AddCapture", "AcxDeviceAddCircuit", 2, Injected, std::nullopt, 2}),
    [](const auto& info) { return std::string(info.param.Name); });

// Every fallible call of a prepare, failed in turn: each failure is returned, and each leaves the
// device idle after the framework's release; the device, removed and added again, prepares anew.
TEST(PrepareHardware, EveryFailurePointLeavesTheDeviceIdle) {
    Cable cable;
    ASSERT_EQ(cable.Driver->AddDevice(), STATUS_SUCCESS);
    const uint64_t objectsBefore = cable.Ledger().LiveObjects;
    uint64_t failurePoints = 0;
    for (uint64_t n = 1;; ++n) {
        const uint64_t injectedBefore = cvsim::Faults::InjectedFailures();
        cvsim::Faults::FailNthOfAny(n, Injected);
        const NTSTATUS status = cable.Driver->PrepareHardware();
        cvsim::Faults::Clear();
        if (cvsim::Faults::InjectedFailures() == injectedBefore) {
            ASSERT_EQ(status, STATUS_SUCCESS) << "call " << n;
            break;
        }
        ++failurePoints;
        ASSERT_TRUE(status == Injected || status == STATUS_INSUFFICIENT_RESOURCES) << "call " << n;
        ExpectIdle(cable, objectsBefore);
        if (HasFailure()) {
            FAIL() << "after failing call " << n;
        }
        cable.Driver->RemoveDevice();
        ASSERT_EQ(cable.Driver->AddDevice(), STATUS_SUCCESS) << "call " << n;
        ASSERT_EQ(cable.Ledger().LiveObjects, objectsBefore) << "the removal left objects, call " << n;
    }
    EXPECT_GT(failurePoints, 150u) << "three lists of 24 formats on each pin make a prepare long";
    RecordProperty("FailurePoints", std::to_string(failurePoints));
    EXPECT_EQ(cvsim::acx::Circuits(cable.Device()).size(), 2u);
    ASSERT_EQ(cable.Driver->ReleaseHardware(), STATUS_SUCCESS);
    ExpectIdle(cable, objectsBefore);
    cable.Driver->Unload();
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

TEST(PrepareHardware, SecondPrepareIsRefusedAndChangesNothing) {
    Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    const ACXCIRCUIT render = device->RenderCircuit;
    const ACXCIRCUIT capture = device->CaptureCircuit;
    const uint64_t objects = cable.Ledger().LiveObjects;

    // The system itself refuses a second prepare, so the driver's callback is called directly.
    const NTSTATUS status = cvsim::RunAtIrql(
        PASSIVE_LEVEL, [&] { return DevicePrepareHardware(cable.Device(), nullptr, nullptr); });
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(device->RenderCircuit, render);
    EXPECT_EQ(device->CaptureCircuit, capture);
    EXPECT_EQ(device->Active, 1);
    EXPECT_EQ(device->Generation, 1u);
    EXPECT_EQ(cable.Ledger().LiveObjects, objects);
    EXPECT_EQ(cvsim::acx::Circuits(cable.Device()).size(), 2u);
}

} // namespace
