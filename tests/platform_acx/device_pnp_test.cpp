// The device's hardware as the framework's PnP state machine drives it: what is called after a
// prepare or a release fails, at a removal and at a surprise removal, and what a failed device is
// refused. Each expected order is the framework's (pnpstatemachine.cpp, cxpnppowercallbacks.cpp);
// the circuits' part is the audio class extension's, as assumed in docs/framework-behaviour.md.
#include "acx_test_driver.h"

namespace acxtest {
namespace {

using Events = std::vector<std::string>;

class DevicePnpRules : public AcxTest {
protected:
    // Two circuits on the device, as its prepare would add them.
    void AddTwoCircuits() {
        CircuitPlan first;
        first.Name = u"First";
        CircuitPlan second;
        second.Name = u"Second";
        second.Type = AcxCircuitTypeCapture;
        ASSERT_EQ(BuildCircuit(device_, first, &first_), STATUS_SUCCESS);
        ASSERT_EQ(BuildCircuit(device_, second, &second_), STATUS_SUCCESS);
        Log().Clear();
    }

    // After the device failed: nothing is prepared or released again, the removal calls nothing,
    // and the PnP manager's new start of a re-added device works.
    void ExpectFailedUntilRemoved() {
        EXPECT_TRUE(system_.DeviceFailed(module_));
        Log().Clear();
        EXPECT_EQ(system_.PrepareHardware(module_), STATUS_INVALID_DEVICE_STATE);
        EXPECT_EQ(system_.ReleaseHardware(module_), STATUS_INVALID_DEVICE_STATE);
        system_.RemoveDevice(module_);
        EXPECT_EQ(Log().Events(), Events{}) << "a failed device is not released again at its removal";
        EXPECT_EQ(system_.Device(module_), nullptr);
        ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
        device_ = system_.Device(module_);
        EXPECT_FALSE(system_.DeviceFailed(module_));
        EXPECT_EQ(system_.PrepareHardware(module_), STATUS_SUCCESS);
    }

    ACXCIRCUIT first_ = nullptr;
    ACXCIRCUIT second_ = nullptr;
};

struct PrepareFailure {
    const char* Name;
    const char* Event; // the callback that fails
    int Occurrence;
    Events Expected; // every callback called, in order, from the prepare to the device's failure
};

class PrepareFailureRule : public DevicePnpRules, public ::testing::WithParamInterface<PrepareFailure> {};

// Once the driver's prepare ran, a failure (its own, or a circuit's after it) is undone by one
// release, whatever that answers; a circuit is released only if its prepare was called and powered
// down only if it powered up. The device has failed.
TEST_P(PrepareFailureRule, ReleaseRunsOnceAndTheDeviceFails) {
    const PrepareFailure& c = GetParam();
    AddTwoCircuits();
    AnswerWith(c.Event, c.Occurrence, STATUS_UNSUCCESSFUL);
    AnswerWith("device release", 1, STATUS_INSUFFICIENT_RESOURCES); // ignored
    EXPECT_EQ(system_.PrepareHardware(module_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Log().Events(), c.Expected);
    ExpectFailedUntilRemoved();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PrepareFailureRule,
    ::testing::Values(
        PrepareFailure{"DevicePrepare", "device prepare", 1, {"device prepare", "device release"}},
        PrepareFailure{"FirstCircuitPrepare",
                       "circuit prepare",
                       1,
                       {"device prepare", "circuit prepare", "circuit release", "device release"}},
        PrepareFailure{"SecondCircuitPowerUp",
                       "circuit power up",
                       2,
                       {"device prepare", "circuit prepare", "circuit power up", "circuit prepare",
                        "circuit power up", "circuit release", "circuit power down", "circuit release",
                        "device release"}}),
    [](const auto& info) { return std::string(info.param.Name); });

// pnpstatemachine.cpp PnpEventStopped: a release that fails at a stop is not retried; the device
// fails and waits for its removal.
TEST_F(DevicePnpRules, FailedReleaseAtAStopFailsTheDeviceWithoutARetry) {
    AddTwoCircuits();
    ASSERT_EQ(system_.PrepareHardware(module_), STATUS_SUCCESS);
    Log().Clear();
    AnswerWith("device release", 1, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(system_.ReleaseHardware(module_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Log().Events(), (Events{"circuit power down", "circuit release", "circuit power down",
                                      "circuit release", "device release"}));
    ExpectFailedUntilRemoved();
}

// pnpstatemachine.cpp PnpEventRemovingDisableInterfaces: at a removal the release's failure is
// ignored and the removal goes on; there is no second release.
TEST_F(DevicePnpRules, FailedReleaseAtARemovalIsIgnored) {
    ASSERT_EQ(system_.PrepareHardware(module_), STATUS_SUCCESS);
    Log().Clear();
    AnswerWith("device release", 1, STATUS_UNSUCCESSFUL);
    system_.RemoveDevice(module_);
    EXPECT_EQ(Log().Events(), Events{"device release"});
    EXPECT_EQ(system_.Device(module_), nullptr);
    EXPECT_FALSE(system_.DeviceFailed(module_));
    ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
    device_ = system_.Device(module_);
}

// pnpstatemachine.cpp PnpEventSurpriseRemoveIoStarted -> PnpEventFailedOwnHardware: the driver
// hears of the surprise removal, its hardware is released once while the audio stack still holds
// its stream, and the removal that follows closes the stream without a second release.
TEST_F(DevicePnpRules, SurpriseRemovalReleasesOnceWhileStreamsAreOpen) {
    ACXCIRCUIT circuit = AddStandardCircuit();
    ASSERT_NE(circuit, nullptr);
    ASSERT_EQ(system_.PrepareHardware(module_), STATUS_SUCCESS);
    const cvsim::acx::CreateStreamResult stream = OpenStream(circuit);
    ASSERT_EQ(stream.Status, STATUS_SUCCESS);
    Log().Clear();
    AnswerWith("device release", 1, STATUS_UNSUCCESSFUL); // ignored as well
    EXPECT_EQ(system_.SurpriseRemove(module_), STATUS_SUCCESS);
    EXPECT_EQ(Log().Events(),
              (Events{"device surprise removal", "circuit power down", "circuit release", "device release"}));
    EXPECT_TRUE(system_.DeviceFailed(module_));
    EXPECT_EQ(system_.SurpriseRemove(module_), STATUS_INVALID_DEVICE_STATE);
    Log().Clear();
    system_.RemoveDevice(module_);
    opened_.clear(); // the removal closed it
    EXPECT_EQ(Log().Events(), (Events{"cleanup", "destroy"}));
}

// fxpkgpnp.cpp PnpPrepareHardware / PnpReleaseHardware: the framework's verifier breaks when either
// callback answers STATUS_NOT_SUPPORTED.
TEST_F(DevicePnpRules, NotSupportedFromAHardwareCallbackIsReported) {
    cvsim::VerifierRecorder recorder;
    AnswerWith("device release", 1, STATUS_NOT_SUPPORTED);
    ASSERT_EQ(system_.PrepareHardware(module_), STATUS_SUCCESS);
    EXPECT_EQ(system_.ReleaseHardware(module_), STATUS_NOT_SUPPORTED);
    ASSERT_EQ(recorder.Reports().size(), 1u);
    EXPECT_EQ(recorder.Reports()[0].Rule, cvsim::rules::PnpCallbackNotSupported);
    EXPECT_EQ(recorder.Reports()[0].Call, "EvtDeviceReleaseHardware");

    system_.RemoveDevice(module_);
    ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
    device_ = system_.Device(module_);
    recorder.Clear();
    AnswerWith("device prepare", 2, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(system_.PrepareHardware(module_), STATUS_NOT_SUPPORTED);
    ASSERT_EQ(recorder.Reports().size(), 1u);
    EXPECT_EQ(recorder.Reports()[0].Rule, cvsim::rules::PnpCallbackNotSupported);
    EXPECT_EQ(recorder.Reports()[0].Call, "EvtDevicePrepareHardware");
}

} // namespace
} // namespace acxtest
