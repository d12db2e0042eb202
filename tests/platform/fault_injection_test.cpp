// Fault injection fails exactly the calls asked for, with the status asked for, and counts calls.
#include "cvsim/system.h"

#include "builds/build_identity.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" CV_MODULE_ENTRY CvModuleEntry;

namespace {

constexpr ULONG Tag = CV_POOL_TAG('V', 'o', 'A', 'd');

class FaultInjection : public ::testing::Test {
protected:
    // Every fixture test starts with the driver loaded into its own System.
    void SetUp() override { ASSERT_EQ(system_.Load(&CvModuleEntry, {}, &module_), STATUS_SUCCESS); }

    // Which of count allocations fail (true = failed); frees the others.
    std::vector<bool> AllocateMany(int count) {
        // Holds one entry per attempt in call order; successful blocks are freed at once, so
        // repeated calls leave no pool behind.
        std::vector<bool> failed;
        for (int i = 0; i < count; ++i) {
            void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, Tag);
            failed.push_back(block == nullptr);
            if (block != nullptr) {
                ExFreePoolWithTag(block, Tag);
            }
        }
        return failed;
    }

    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
};

TEST_F(FaultInjection, NthCallOfAnOperationFailsAndNoOther) {
    // The rule counts ExAllocatePool2 calls from here, so the third of the six attempts, index 2,
    // is the only failure.
    cvsim::Faults::FailNth("ExAllocatePool2", 3, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(AllocateMany(6), (std::vector<bool>{false, false, true, false, false, false}));
    EXPECT_EQ(cvsim::Faults::InjectedFailures(), 1u);
}

TEST_F(FaultInjection, NthFallibleCallOfAnyOperationCountsAcrossOperations) {
    const uint64_t allocationsBefore = cvsim::Faults::Calls("ExAllocatePool2");
    void* buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, Tag); // before the rule: not in its count
    ASSERT_NE(buffer, nullptr);
    // Counts calls of any fallible operation made after this point. The IoAllocateMdl on the next
    // line is first, the allocation after it is second and fails, and the third call succeeds
    // again.
    cvsim::Faults::FailNthOfAny(2, STATUS_INSUFFICIENT_RESOURCES);
    PMDL first = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
    void* second = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, Tag);
    PMDL third = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    IoFreeMdl(first);
    IoFreeMdl(third);
    ExFreePoolWithTag(buffer, Tag);
    // Calls counts every call, failed or not: two IoAllocateMdl calls, and two ExAllocatePool2
    // calls since allocationsBefore was read, the successful one and the injected failure.
    EXPECT_EQ(cvsim::Faults::Calls("IoAllocateMdl"), 2u);
    EXPECT_EQ(cvsim::Faults::Calls("ExAllocatePool2"), allocationsBefore + 2);
}

TEST_F(FaultInjection, EveryCallFailsUntilCleared) {
    cvsim::Faults::FailAlways("ExAllocatePool2", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(AllocateMany(3), (std::vector<bool>{true, true, true}));
    // Clear removes the rule, so allocations succeed again.
    cvsim::Faults::Clear();
    EXPECT_EQ(AllocateMany(2), (std::vector<bool>{false, false}));
}

TEST_F(FaultInjection, SeededRandomFailuresRepeatForTheSameSeed) {
    cvsim::Faults::FailRandomly("ExAllocatePool2", 0.5, 42, STATUS_INSUFFICIENT_RESOURCES);
    std::vector<bool> first = AllocateMany(200);
    // Setting the same rule and seed again restarts the sequence, so the 200 outcomes must match;
    // the bounds of 50 and 150 only check that roughly half of them fail.
    cvsim::Faults::FailRandomly("ExAllocatePool2", 0.5, 42, STATUS_INSUFFICIENT_RESOURCES);
    std::vector<bool> again = AllocateMany(200);
    EXPECT_EQ(first, again);
    size_t failures = static_cast<size_t>(std::count(first.begin(), first.end(), true));
    EXPECT_GT(failures, 50u);
    EXPECT_LT(failures, 150u);
}

// The status named by the test reaches the driver, and a module whose entry fails leaves nothing.
TEST(FaultInjectionAtLoad, FailedDriverCreateUnloadsCleanlyWithTheNamedStatus) {
    cvsim::VerifierRecorder recorder;
    cvsim::System system;
    constexpr NTSTATUS Named = static_cast<NTSTATUS>(0xC0000999L);
    cvsim::Faults::FailNth("WdfDriverCreate", 1, Named);
    cvsim::ModuleHandle module = nullptr;
    // Load's result is compared with the injected status itself, so the failure must reach the
    // caller unchanged.
    EXPECT_EQ(system.Load(&CvModuleEntry, {}, &module), Named);
    // A failed entry leaves no handle and no loaded module, and every library binding either
    // failed or was unbound again.
    EXPECT_EQ(module, nullptr);
    EXPECT_TRUE(system.Modules().empty());
    for (const cvsim::BindRecord& binding : system.Bindings()) {
        EXPECT_TRUE(binding.Status < 0 || binding.Unbound) << binding.Library;
    }
    EXPECT_TRUE(recorder.Reports().empty());
    // Only one WdfDriverCreate call was made, so the load did not retry after the failure.
    EXPECT_EQ(cvsim::Faults::Calls("WdfDriverCreate"), 1u);
}

TEST(FaultInjectionAtLoad, DeviceAndTimerCreationFailuresReachDeviceAdd) {
    for (const char* operation : {"WdfDeviceCreate", "WdfTimerCreate"}) {
        SCOPED_TRACE(operation);
        cvsim::System system;
        cvsim::ModuleHandle module = nullptr;
        ASSERT_EQ(system.Load(&CvModuleEntry, {}, &module), STATUS_SUCCESS);
        // The rule is set after Load, so the call it fails is the first one made during AddDevice.
        cvsim::Faults::FailNth(operation, 1, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(system.AddDevice(module), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(system.Device(module), nullptr);
        // FailNth fails a single call, so adding the device again succeeds.
        EXPECT_EQ(system.AddDevice(module), STATUS_SUCCESS);
    }
}

} // namespace
