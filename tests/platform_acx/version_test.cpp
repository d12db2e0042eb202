// What the running ACX says about itself: the versions it answers for, the minor version and the
// pin-configuration size in its table, and whether it reads a pin's stream limit.
#include "acx_test_driver.h"

namespace acxtest {
namespace {

class VersionTest : public AcxTest {};

struct VersionCase {
    bool OlderAcx;
    bool Acx10Unavailable;
    ULONG Major;
    ULONG Minor;
    BOOLEAN Expected;
};

const VersionCase VersionCases[] = {
    {false, false, 1, 0, TRUE},  {false, false, 1, 1, TRUE}, {false, false, 1, 2, FALSE},
    {false, false, 2, 0, FALSE}, {true, false, 1, 0, TRUE},  {true, false, 1, 1, FALSE},
    {false, true, 1, 0, FALSE},  {false, true, 1, 1, FALSE},
};

TEST_F(VersionTest, VersionQueriesFollowTheRunningAcxAndItsKnob) {
    for (const VersionCase& c : VersionCases) {
        SCOPED_TRACE(testing::Message() << "older " << c.OlderAcx << ", 1.0 unavailable "
                                        << c.Acx10Unavailable << ", asking " << c.Major << "." << c.Minor);
        cvsim::LoadOptions options;
        options.OlderAcx = c.OlderAcx;
        options.Acx10Unavailable = c.Acx10Unavailable;
        Reload(options);
        ACX_DRIVER_VERSION_AVAILABLE_PARAMS params;
        ACX_DRIVER_VERSION_AVAILABLE_PARAMS_INIT(&params, c.Major, c.Minor);
        EXPECT_EQ(AcxDriverIsVersionAvailable(system_.Driver(module_), &params), c.Expected);
    }
}

TEST_F(VersionTest, AnOlderAcxNeitherAdvertisesNorReadsTheStreamLimit) {
    EXPECT_EQ(AcxFunctions->MinorVersion, 1u);
    EXPECT_TRUE(ACX_IS_FIELD_AVAILABLE(ACX_PIN_CONFIG, MaxStreams));

    Reload(cvsim::LoadOptions{.OlderAcx = true});
    EXPECT_EQ(AcxFunctions->MinorVersion, 0u);
    EXPECT_EQ(AcxFunctions->RecordSizes[CV_RECORD_INDEX_ACX_PIN_CONFIG],
              offsetof(ACX_PIN_CONFIG, MaxStreams));
    EXPECT_FALSE(ACX_IS_FIELD_AVAILABLE(ACX_PIN_CONFIG, MaxStreams));

    // Even a driver that sets the member regardless is not heard by an ACX that does not know it.
    PACXCIRCUIT_INIT init = AcxCircuitInitAllocate(device_);
    ACXCIRCUIT circuit = nullptr;
    ASSERT_EQ(AcxCircuitCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &init, &circuit), STATUS_SUCCESS);
    ACX_PIN_CONFIG config;
    ACX_PIN_CONFIG_INIT(&config);
    config.Type = AcxPinTypeSink;
    config.MaxStreams = 1;
    ACXPIN pin = nullptr;
    ASSERT_EQ(AcxPinCreate(circuit, WDF_NO_OBJECT_ATTRIBUTES, &config, &pin), STATUS_SUCCESS);
    ASSERT_EQ(AcxCircuitAddPins(circuit, &pin, 1), STATUS_SUCCESS);
    ASSERT_EQ(AcxDeviceAddCircuit(device_, circuit), STATUS_SUCCESS);
    const cvsim::acx::PinInfo info = cvsim::acx::Circuits(device_).at(0).Pins.at(0);
    EXPECT_FALSE(info.MaxStreamsRead);
    EXPECT_EQ(info.MaxStreams, cvsim::acx::NoStreamLimit);
}

} // namespace
} // namespace acxtest
