// Device add: every framework call that can fail hands its status back unchanged and traces
// nothing, and a counter without a frequency is refused before any lock or timer exists.
#include "cable_kit.h"
#include "driver/cv_driver.h"

#include <cvsim/acx.h>

#include <gtest/gtest.h>

namespace {

using cablekit::Cable;

// The parameter names the framework call that is made to fail.
class DeviceAddFailureTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DeviceAddFailureTest, ReturnsTheStatusAndLeavesNothing) {
    Cable cable;
    ASSERT_EQ(cable.LoadStatus, STATUS_SUCCESS);
    // The load's events are dropped, so only events from the add are checked.
    cable.TakeEvents();
    const uint64_t objectsBefore = cable.Ledger().LiveObjects;

    // Only the first call of that name fails.
    cvsim::Faults::FailNth(GetParam(), 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(cable.Driver->AddDevice(), STATUS_INSUFFICIENT_RESOURCES);
    // Exactly one injection shows that the add reached the named call.
    EXPECT_EQ(cvsim::Faults::InjectedFailures(), 1u);
    EXPECT_TRUE(cable.TakeEvents().empty());
    EXPECT_EQ(cable.Device(), nullptr);
    EXPECT_EQ(cable.Ledger().LiveObjects, objectsBefore);
    // Either the pool is empty or it holds no buffer-tagged allocation.
    EXPECT_TRUE(cable.Ledger().Pool.size() == 0 || cable.Ledger().CountWithTag(CvBufferPoolTag) == 0);

    cvsim::Faults::Clear();
    // Once the faults are cleared, the same cable starts normally, so the failed add left nothing
    // in the way.
    EXPECT_EQ(cable.Start(), STATUS_SUCCESS);
    cable.Driver->Unload();
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

INSTANTIATE_TEST_SUITE_P(EachCall, DeviceAddFailureTest,
                         ::testing::Values("AcxDeviceInitInitialize", "WdfDeviceCreate",
                                           "AcxDeviceInitialize", "WdfTimerCreate"));

TEST(DeviceAdd, CounterFrequencyBelowOneIsAConfigurationError) {
    Cable cable;
    ASSERT_EQ(cable.LoadStatus, STATUS_SUCCESS);
    // A zero frequency is set before the add reads the counter.
    cvsim::Clock::SetFrequency(0);
    const uint64_t timersBefore = cvsim::Faults::Calls("WdfTimerCreate");
    EXPECT_EQ(cable.Driver->AddDevice(), STATUS_DEVICE_CONFIGURATION_ERROR);
    // The unchanged call count shows the add was refused before any timer was created.
    EXPECT_EQ(cvsim::Faults::Calls("WdfTimerCreate"), timersBefore);
    cable.Driver->Unload();
    EXPECT_TRUE(cable.Verifier.Reports().empty()) << cablekit::Describe(cable.Verifier.Reports());
}

TEST(DeviceAdd, SetsUpLocksCounterAndAnIdleTimer) {
    Cable cable;
    ASSERT_EQ(cable.LoadStatus, STATUS_SUCCESS);
    // The frequency is stored exactly as the counter reports it.
    cvsim::Clock::SetFrequency(3000000);
    ASSERT_EQ(cable.Driver->AddDevice(), STATUS_SUCCESS);
    const PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    EXPECT_EQ(device->QpcFrequency, 3000000u);
    EXPECT_EQ(device->Initialized, 1);
    ASSERT_NE(device->EngineTimer, nullptr);
    // The timer exists but is not pending while the device is idle.
    EXPECT_FALSE(cvsim::Clock::IsTimerPending(device->EngineTimer));
    EXPECT_EQ(device->Active, 0);
    EXPECT_EQ(device->RenderCircuit, nullptr);

    const cvsim::acx::DeviceInfo acx = cvsim::acx::DescribeDevice(cable.Device());
    EXPECT_TRUE(acx.DeviceInitInitialized);
    // The device init config is passed with no flags set.
    EXPECT_EQ(acx.DeviceInitConfig.Flags, 0u);
    // The class extension's own members stay as the init routine left them.
    EXPECT_EQ(acx.DeviceInitConfig.SynchronizationScope, WdfSynchronizationScopeInvalid);
    EXPECT_EQ(acx.DeviceInitConfig.ExecutionLevel, WdfExecutionLevelInvalid);
    EXPECT_EQ(acx.DeviceInitConfig.Context, nullptr);
    EXPECT_TRUE(acx.Initialized);
}

} // namespace
