// The loader: binding by name and version, the driver's life cycle through PnP, and two builds
// loaded side by side from their modules, each with its own ledger.
#include "cvsim/system.h"

#include "builds/build_identity.h"

#include <gtest/gtest.h>

#include <string>

extern "C" CV_MODULE_ENTRY CvModuleEntry;

namespace {

constexpr ULONG TagA = CV_POOL_TAG('C', 'v', 'L', 'a');
constexpr ULONG TagB = CV_POOL_TAG('C', 'v', 'L', 'b');

// The three bindings are listed in this order: ntoskrnl, KmdfLibrary 1.31 and Acx 1.1. The records
// stay listed after unload and are only marked Unbound.
TEST(Loader, BindsTheThreeLibrariesByNameAndVersionAndUnbindsThemAtUnload) {
    cvsim::System system;
    cvsim::ModuleHandle module = nullptr;
    ASSERT_EQ(system.Load(&CvModuleEntry, {}, &module), STATUS_SUCCESS);
    auto bindings = system.Bindings();
    ASSERT_EQ(bindings.size(), 3u);
    EXPECT_EQ(bindings[0].Library, "ntoskrnl");
    EXPECT_EQ(bindings[1].Library, "KmdfLibrary");
    EXPECT_EQ(bindings[1].Major, 1u);
    EXPECT_EQ(bindings[1].Minor, 31u);
    EXPECT_EQ(bindings[2].Library, "Acx");
    EXPECT_EQ(bindings[2].Major, 1u);
    EXPECT_EQ(bindings[2].Minor, 1u);
    for (const auto& binding : bindings) {
        EXPECT_EQ(binding.Status, STATUS_SUCCESS);
        EXPECT_FALSE(binding.Unbound);
    }
    system.Unload(module);
    for (const auto& binding : system.Bindings()) {
        EXPECT_TRUE(binding.Unbound) << binding.Library;
    }
    EXPECT_TRUE(system.Modules().empty());
}

TEST(Loader, StaticDriverGoesThroughItsLifeCycle) {
    // The recorder outlives the System in the inner scope, so anything reported while the System
    // is destroyed is also checked at the end.
    cvsim::VerifierRecorder recorder;
    {
        cvsim::System system;
        cvsim::ModuleHandle module = nullptr;
        ASSERT_EQ(system.Load(&CvModuleEntry, {}, &module), STATUS_SUCCESS);
        // The framework driver handle must map back to the same WDM driver object the loader
        // created for this module.
        EXPECT_EQ(WdfDriverWdmGetDriverObject(system.Driver(module)), system.DriverObject(module));
        ASSERT_EQ(system.AddDevice(module), STATUS_SUCCESS);
        EXPECT_NE(system.Device(module), nullptr);
        EXPECT_EQ(system.AddDevice(module), STATUS_INVALID_DEVICE_STATE); // one device per module
        // Preparing, releasing and preparing again checks that the hardware steps can repeat, and
        // it leaves the device prepared for Unload.
        EXPECT_EQ(system.PrepareHardware(module), STATUS_SUCCESS);
        EXPECT_EQ(system.ReleaseHardware(module), STATUS_SUCCESS);
        EXPECT_EQ(system.PrepareHardware(module), STATUS_SUCCESS);
        system.Unload(module); // releases the prepared device first
    }
    EXPECT_TRUE(recorder.Reports().empty());
}

TEST(Loader, TwoBuildsLoadSideBySideEachWithItsOwnLedger) {
    cvsim::System system;
    cvsim::ModuleHandle a = nullptr;
    cvsim::ModuleHandle b = nullptr;
    // Loads both builds from their module files instead of the linked entry point, so each one has
    // its own name and pool tag.
    ASSERT_EQ(system.Load(CV_MODULE_A_PATH, {}, &a), STATUS_SUCCESS);
    ASSERT_EQ(system.Load(CV_MODULE_B_PATH, {}, &b), STATUS_SUCCESS);
    EXPECT_EQ(system.ModuleName(a), "CorvaneLineA");
    EXPECT_EQ(system.ModuleName(b), "CorvaneLineB");
    EXPECT_EQ(system.DriverPoolTag(a), TagA);
    EXPECT_EQ(system.DriverPoolTag(b), TagB);
    ASSERT_EQ(system.AddDevice(a), STATUS_SUCCESS);
    ASSERT_EQ(system.AddDevice(b), STATUS_SUCCESS);
    EXPECT_NE(system.Device(a), system.Device(b));

    // Each device's context is the framework's allocation for its own driver, under its own tag.
    cvsim::ModuleLedger ledgerA = system.Ledger(a);
    cvsim::ModuleLedger ledgerB = system.Ledger(b);
    // Each ledger holds allocations under its own tag and none under the other's, so allocations
    // are charged to the module whose driver made them.
    EXPECT_GT(ledgerA.CountWithTag(TagA), 0u);
    EXPECT_EQ(ledgerA.CountWithTag(TagB), 0u);
    EXPECT_GT(ledgerB.CountWithTag(TagB), 0u);
    EXPECT_EQ(ledgerB.CountWithTag(TagA), 0u);

    // Unloading one module leaves the other loaded, and its device still goes through a full
    // hardware cycle.
    system.Unload(a);
    EXPECT_EQ(system.Modules().size(), 1u);
    EXPECT_EQ(system.PrepareHardware(b), STATUS_SUCCESS);
    EXPECT_EQ(system.ReleaseHardware(b), STATUS_SUCCESS);
    system.Unload(b);
}

} // namespace
