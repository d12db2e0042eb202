// The Nth-failure loop over a whole stream life (create, allocate, prepare, run, stop, free,
// delete): fail the 1st, 2nd, 3rd ... fallible platform call until a life sees no failure. Each
// failure must reach the audio stack as the status of the call it happened in (or, on the audio
// path, the stream's NotifyFailures counter), and each life must end with nothing left: no pool, no
// MDL, no object, no slot or reservation.
#include "stream_test_support.h"

namespace streamtest {
namespace {

using FailureLoopTest = CableTest;

constexpr NTSTATUS Injected = STATUS_INSUFFICIENT_RESOURCES;

TEST_F(FailureLoopTest, EveryFailureOfAStreamLifeIsReturnedAndLeavesNothing) {
    struct Life {
        const char* Name;
        bool Capture;
        StreamFormat Format;
    };
    for (const Life& life : {Life{"capture", true, MonoFloatAt16k}, Life{"render", false, Stereo16At24k}}) {
        SCOPED_TRACE(life.Name);
        const size_t objects = system_.Ledger(module_).LiveObjects;
        uint64_t n = 1;
        for (;; ++n) {
            SCOPED_TRACE(n);
            cvsim::Faults::FailNthOfAny(n, Injected);
            const uint64_t injectedAtStart = cvsim::Faults::InjectedFailures();
            uint64_t mark = injectedAtStart;
            // True when a failure was injected since the last step; the step's status must then be it.
            auto failedNow = [&] {
                uint64_t now = cvsim::Faults::InjectedFailures();
                bool failed = now != mark;
                mark = now;
                return failed;
            };
            auto expectStep = [&](const char* step, NTSTATUS status) {
                const bool failed = failedNow();
                EXPECT_EQ(status, failed ? Injected : STATUS_SUCCESS) << step << ": " << StatusName(status);
                return NT_SUCCESS(status);
            };

            auto created =
                cvsim::acx::CreateStream(life.Capture ? CaptureCircuit() : RenderCircuit(), nullptr,
                                         OfferedFormat(life.Format), &AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
            if (expectStep("create", created.Status)) {
                ACXSTREAM stream = created.Stream;
                PCV_ADAPTIVE_STREAM context = Context(stream);
                PACX_RTPACKET table = nullptr;
                NTSTATUS status =
                    cvsim::acx::AllocateRtPackets(stream, 2, 10 * BytesPerMs(life.Format), &table).value();
                if (expectStep("allocate", status) &&
                    expectStep("prepare", cvsim::acx::PrepareHardware(stream).value()) &&
                    expectStep("run", cvsim::acx::Run(stream).value())) {
                    const ULONG64 notifyFailures = context->Statistics.NotifyFailures;
                    cvsim::Clock::AdvanceMs(25);
                    const uint64_t audioPathFailures = cvsim::Faults::InjectedFailures() - mark;
                    failedNow();
                    EXPECT_EQ(context->Statistics.NotifyFailures - notifyFailures, audioPathFailures)
                        << "a failed notification is counted, never dropped";
                    EXPECT_EQ(cvsim::acx::Pause(stream).value(), STATUS_SUCCESS);
                }
                if (table != nullptr) {
                    EXPECT_TRUE(cvsim::acx::FreeRtPackets(stream, table, 2));
                }
                EXPECT_EQ(cvsim::acx::DeleteStream(stream), STATUS_SUCCESS);
                EXPECT_FALSE(failedNow()) << "stop, free and delete cannot fail";
            }
            cvsim::Faults::Clear();

            const PCV_ADAPTIVE_DEVICE device = DeviceContext();
            EXPECT_EQ(BufferAllocations(), 0u);
            EXPECT_EQ(Mdls(), 0u);
            EXPECT_EQ(system_.Ledger(module_).LiveObjects, objects);
            for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
                EXPECT_EQ(device->Slots[slot], nullptr);
                EXPECT_EQ(device->SlotReserved[slot], 0);
            }
            EXPECT_FALSE(device->TimerRunning);
            if (cvsim::Faults::InjectedFailures() == injectedAtStart) {
                break;
            }
            ASSERT_LT(n, 100u) << "the loop must end";
        }
        // The fallible calls of a life: creation (two callback records and the object; declaring
        // notification support cannot fail), allocation (table, two buffers, two MDLs), a capture
        // stream's CaptureFifo at prepare, and the two packet notifications of 25 ms; the last life
        // fails none of them.
        EXPECT_EQ(n, life.Capture ? 12u : 11u);
        RecordProperty(std::string(life.Name) + "_lives", std::to_string(n));
    }
}

} // namespace
} // namespace streamtest
