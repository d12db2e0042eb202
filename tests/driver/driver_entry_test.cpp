// Driver entry and unload: each framework registration that can fail, the ACX version check, and
// tracing coming up first and going away with a failed entry or the unload.
#include "cable_kit.h"

#include <cvsim/acx.h>

#include "dsp/filter_kernels.h"

#include <cpuid.h>

#include <gtest/gtest.h>

namespace {

using cablekit::Cable;
using cablekit::EventId;

constexpr uint32_t DriverUnit = CvTraceUnitDriver;

struct EntryCase {
    const char* Name;
    const char* FailingOperation; // null: nothing injected
    bool Acx10Unavailable;
    NTSTATUS Expected;
    uint16_t LastEvent;
};

class DriverEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DriverEntryTest, ReportsTheOutcomeAndStopsTracingOnFailure) {
    const EntryCase& c = GetParam();
    const NTSTATUS injected = STATUS_INSUFFICIENT_RESOURCES;
    cvsim::LoadOptions options;
    options.Acx10Unavailable = c.Acx10Unavailable;
    auto cable = std::make_unique<Cable>(options, std::nullopt, [&] {
        if (c.FailingOperation != nullptr) {
            cvsim::Faults::FailNth(c.FailingOperation, 1, injected);
        }
    });
    EXPECT_EQ(cable->LoadStatus, c.Expected);
    const std::vector<cvreport::TraceRecord> events = cable->TakeEvents();
    ASSERT_EQ(Cable::Ids(events), (std::vector<EventId>{{DriverUnit, 10}, {DriverUnit, c.LastEvent}}));
    const cvreport::TraceRecord& last = events.back();
    if (c.LastEvent == 11 || c.LastEvent == 12) {
        EXPECT_EQ(last.Value("Status"), static_cast<uint32_t>(injected));
    } else {
        EXPECT_EQ(last.Value("Major"), 1u);
        EXPECT_EQ(last.Value("Minor"), 0u);
    }

    const GUID& control = CvBuildIdentities[0].TraceControlGuid;
    if (!NT_SUCCESS(c.Expected)) {
        EXPECT_EQ(cable->Driver, nullptr);
        EXPECT_FALSE(cvsim::trace::IsProviderRegistered(control));
        EXPECT_TRUE(cable->System.Modules().empty());
        for (const cvsim::BindRecord& bind : cable->System.Bindings()) {
            if (NT_SUCCESS(bind.Status)) {
                EXPECT_TRUE(bind.Unbound) << bind.Library;
            }
        }
    } else {
        EXPECT_TRUE(cvsim::trace::IsProviderRegistered(control));
        cable->Driver->Unload();
        EXPECT_EQ(Cable::Ids(cable->TakeEvents()), (std::vector<EventId>{{DriverUnit, 15}}));
        EXPECT_FALSE(cvsim::trace::IsProviderRegistered(control));
    }
    EXPECT_TRUE(cable->Verifier.Reports().empty()) << cablekit::Describe(cable->Verifier.Reports());
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverEntryTest,
                         ::testing::Values(EntryCase{"Success", nullptr, false, STATUS_SUCCESS, 14},
                                           EntryCase{"DriverCreateFails", "WdfDriverCreate", false,
                                                     STATUS_INSUFFICIENT_RESOURCES, 11},
                                           EntryCase{"AcxInitializeFails", "AcxDriverInitialize", false,
                                                     STATUS_INSUFFICIENT_RESOURCES, 12},
                                           EntryCase{"Acx10Unavailable", nullptr, true, STATUS_NOT_SUPPORTED,
                                                     13}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(DriverEntry, FrameworkAllocationsCarryTheBuildsPoolTag) {
    Cable cable;
    ASSERT_EQ(cable.LoadStatus, STATUS_SUCCESS);
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const cvsim::ModuleLedger ledger = cable.Ledger();
    EXPECT_GT(ledger.CountWithTag(CV_POOL_TAG('C', 'v', 'L', 'a')), 0u);
    EXPECT_EQ(ledger.CountWithTag(CV_POOL_TAG('C', 'v', 'L', 'b')), 0u);
    const cvsim::acx::DriverInfo acx =
        cvsim::acx::DescribeDriver(cable.System.Driver(cable.Driver->Module()));
    EXPECT_TRUE(acx.Initialized);
    EXPECT_EQ(acx.Config.Flags, 0u);
}

// The engine callback's filters run as SSE4.1 vector kernels once the driver has started on a
// processor that has it (CPUID read here with the compiler's helper, not the driver's), and as the
// scalar form on a processor without it (the same one with SSE4.1 withheld); never as AVX2, whose
// state the callback would have to save.
TEST(DriverEntry, ChoosesTheFilterKernelsFromTheProcessorsFeatures) {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool sse41 = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_1) != 0;
    for (const bool withholdSse41 : {false, true}) {
        SCOPED_TRACE(withholdSse41 ? "SSE4.1 withheld" : "this processor");
        ASSERT_EQ(UseFilterKernels(FilterKernelsScalar), STATUS_SUCCESS);
        if (withholdSse41) {
            cvsim::ProcessorFeatures::Withhold(PF_SSE4_1_INSTRUCTIONS_AVAILABLE);
        }
        Cable cable;
        ASSERT_EQ(cable.LoadStatus, STATUS_SUCCESS);
        EXPECT_EQ(ActiveFilterKernels(), sse41 && !withholdSse41 ? FilterKernelsSse41 : FilterKernelsScalar);
    }
}

} // namespace
