// The system's trace support seen from both sides: what enabling writes into a provider's control
// block, which session an event reaches, and what the session records of it.
#include "fake_trace_driver.h"

#include <vector>

namespace {

class TraceSessionTest : public testing::Test {
protected:
    void SetUp() override {
        driver_.ControlGuid = FakeControlGuid1;
        ASSERT_EQ(driver_.Load(system_, "fake1"), STATUS_SUCCESS);
    }

    // One event with a 4-, an 8- and a 16-byte value.
    NTSTATUS SendSample(FakeTraceDriver& driver, TRACEHANDLE logger, USHORT number = 7,
                        ULONG flags = AllMessageFlags) {
        const uint32_t u32 = 0x11223344;
        const uint64_t u64 = 0x0102030405060708;
        const GUID guid{0xdeadbeef, 0xabcd, 0xef01, {9, 8, 7, 6, 5, 4, 3, 2}};
        return driver.Send(logger, flags, &FakeMessageGuid, number, &u32, sizeof(u32), &u64, sizeof(u64),
                           &guid, sizeof(guid), static_cast<const void*>(nullptr));
    }

    cvsim::System system_;
    FakeTraceDriver driver_;
};

} // namespace

TEST_F(TraceSessionTest, EnablingWritesTheControlBlockAndDisablingClearsIt) {
    EXPECT_TRUE(cvsim::trace::IsProviderRegistered(FakeControlGuid1));
    EXPECT_EQ(driver_.Logger(), 0u);

    cvsim::trace::Session session;
    ASSERT_TRUE(session.Enable(FakeControlGuid1, 0x5, 3));
    EXPECT_NE(session.Handle(), 0u);
    EXPECT_EQ(driver_.Logger(), session.Handle());
    EXPECT_EQ(driver_.Flags(), 0x5u);
    EXPECT_EQ(driver_.Level(), 3);

    ASSERT_TRUE(session.Enable(FakeControlGuid1, 0x1, 4)); // the same session changes its mask
    EXPECT_EQ(driver_.Flags(), 0x1u);
    EXPECT_EQ(driver_.Level(), 4);

    session.Disable(FakeControlGuid1);
    EXPECT_EQ(driver_.Logger(), 0u);
    EXPECT_EQ(driver_.Flags(), 0u);
    EXPECT_EQ(driver_.Level(), 0);
}

TEST_F(TraceSessionTest, OneSessionPerProviderUntilItGoesAway) {
    cvsim::trace::Session second;
    {
        cvsim::trace::Session first;
        ASSERT_TRUE(first.Enable(FakeControlGuid1, 0x1, 4));
        EXPECT_FALSE(second.Enable(FakeControlGuid1, 0x2, 2));
        EXPECT_EQ(driver_.Logger(), first.Handle());
        second.Disable(FakeControlGuid1); // not second's to disable
        EXPECT_EQ(driver_.Logger(), first.Handle());
    }
    EXPECT_EQ(driver_.Logger(), 0u); // a session going away disables what it enabled
    ASSERT_TRUE(second.Enable(FakeControlGuid1, 0x2, 2));
    EXPECT_EQ(driver_.Logger(), second.Handle());
}

TEST_F(TraceSessionTest, ProviderRegisteredAfterEnablingStartsEnabled) {
    cvsim::trace::Session session;
    ASSERT_TRUE(session.Enable(FakeControlGuid2, 0x3, 4));
    FakeTraceDriver late;
    late.ControlGuid = FakeControlGuid2;
    ASSERT_EQ(late.Load(system_, "late"), STATUS_SUCCESS);
    EXPECT_EQ(late.Logger(), session.Handle());
    EXPECT_EQ(late.Flags(), 0x3u);

    late.StopTracing();
    EXPECT_FALSE(cvsim::trace::IsProviderRegistered(FakeControlGuid2));
    EXPECT_EQ(late.Logger(), 0u);
    EXPECT_EQ(SendSample(late, session.Handle()), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(session.Events().empty());
}

TEST_F(TraceSessionTest, AnEventIsRecordedWithItsValuesWidthsAndStamps) {
    cvsim::trace::Session session;
    ASSERT_TRUE(session.Enable(FakeControlGuid1, 0x1, 4));
    cvsim::Clock::AdvanceMs(5);
    const LONGLONG firstStamp = cvsim::Clock::Counter();
    ASSERT_EQ(SendSample(driver_, driver_.Logger(), 7), STATUS_SUCCESS);
    cvsim::Clock::Advance(123);
    {
        cvsim::IrqlScope dispatch(DISPATCH_LEVEL);
        ASSERT_EQ(SendSample(driver_, driver_.Logger(), 8), STATUS_SUCCESS);
    }
    ASSERT_EQ(SendSample(driver_, driver_.Logger(), 9, TRACE_MESSAGE_GUID), STATUS_SUCCESS);

    std::vector<cvsim::trace::TraceEvent> events = session.Events();
    ASSERT_EQ(events.size(), 3u);
    const cvsim::trace::TraceEvent& e = events[0];
    EXPECT_EQ(e.Number, 7);
    EXPECT_EQ(e.MessageFlags, AllMessageFlags);
    EXPECT_TRUE(IsEqualGUID(e.MessageGuid, FakeMessageGuid));
    EXPECT_TRUE(IsEqualGUID(e.ProviderGuid, FakeControlGuid1));
    EXPECT_EQ(e.Sequence, 1u);
    EXPECT_EQ(e.TimeStamp, firstStamp);
    EXPECT_EQ(e.Irql, PASSIVE_LEVEL);
    EXPECT_NE(e.ThreadId, 0u);
    EXPECT_EQ(e.Level, 0); // no classifier: unknown
    ASSERT_EQ(e.Values.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(e.Values[0].Bytes.begin(), e.Values[0].Bytes.end()),
              (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(e.Values[0].U32(), 0x11223344u);
    EXPECT_EQ(e.Values[1].Width(), 8u);
    EXPECT_EQ(e.Values[1].U64(), 0x0102030405060708u);
    EXPECT_EQ(e.Values[1].U32(), 0u); // read at the wrong width
    EXPECT_EQ(e.Values[2].Width(), 16u);
    EXPECT_EQ(e.Values[2].Guid().Data1, 0xdeadbeefu);
    EXPECT_EQ(e.Values[2].Guid().Data4[7], 2);

    EXPECT_EQ(events[1].Sequence, 2u);
    EXPECT_EQ(events[1].TimeStamp, firstStamp + 123);
    EXPECT_EQ(events[1].Irql, DISPATCH_LEVEL);
    // What the message did not ask for is not recorded.
    EXPECT_EQ(events[2].Sequence, 0u);
    EXPECT_EQ(events[2].TimeStamp, 0);
    EXPECT_EQ(events[2].ThreadId, 0u);
    EXPECT_TRUE(IsEqualGUID(events[2].MessageGuid, FakeMessageGuid));

    EXPECT_EQ(session.TakeEvents().size(), 3u);
    EXPECT_TRUE(session.Events().empty());
    EXPECT_EQ(session.Counters().Kept, 3u);
}

TEST_F(TraceSessionTest, ASessionSeesOnlyTheProvidersItEnabled) {
    FakeTraceDriver other;
    other.ControlGuid = FakeControlGuid2;
    ASSERT_EQ(other.Load(system_, "fake2"), STATUS_SUCCESS);
    cvsim::trace::Session first;
    cvsim::trace::Session second;
    ASSERT_TRUE(first.Enable(FakeControlGuid1, 0x1, 4));
    EXPECT_EQ(other.Logger(), 0u);

    ASSERT_EQ(SendSample(driver_, driver_.Logger(), 1), STATUS_SUCCESS);
    // A driver cannot write into a session that does not enable it, even with that session's handle.
    EXPECT_EQ(SendSample(other, first.Handle(), 2), STATUS_INVALID_HANDLE);

    ASSERT_TRUE(second.Enable(FakeControlGuid2, 0x1, 4));
    ASSERT_EQ(SendSample(other, other.Logger(), 3), STATUS_SUCCESS);
    EXPECT_EQ(SendSample(driver_, second.Handle(), 4), STATUS_INVALID_HANDLE);

    std::vector<cvsim::trace::TraceEvent> a = first.Events();
    std::vector<cvsim::trace::TraceEvent> b = second.Events();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].Number, 1);
    EXPECT_EQ(b[0].Number, 3);
    EXPECT_TRUE(IsEqualGUID(b[0].ProviderGuid, FakeControlGuid2));
    EXPECT_EQ(b[0].Sequence, 1u); // each session numbers its own events
}

TEST_F(TraceSessionTest, EventsAfterDisableOrWithAStaleHandleAreDropped) {
    cvsim::trace::Session session;
    ASSERT_TRUE(session.Enable(FakeControlGuid1, 0x1, 4));
    const TRACEHANDLE handle = driver_.Logger();
    session.Disable(FakeControlGuid1);
    EXPECT_EQ(SendSample(driver_, handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(SendSample(driver_, 0), STATUS_INVALID_HANDLE);

    cvsim::trace::Session newer;
    ASSERT_TRUE(newer.Enable(FakeControlGuid1, 0x1, 4));
    EXPECT_EQ(SendSample(driver_, handle), STATUS_INVALID_HANDLE); // the old session's handle
    EXPECT_TRUE(session.Events().empty());
    EXPECT_TRUE(newer.Events().empty());
    // The two messages sent under the old session's handle are its losses; the one without a
    // handle names no session.
    EXPECT_EQ(session.Counters().LostAfterDisable, 2u);
    EXPECT_EQ(session.Counters().Lost(), 2u);
    EXPECT_EQ(newer.Counters().Lost(), 0u);
}

TEST_F(TraceSessionTest, SessionFilterUsesWhatItsClassifierKnows) {
    cvsim::trace::Classifier classifier = [](const GUID&,
                                             uint16_t number) -> std::optional<cvsim::trace::EventClass> {
        switch (number) {
            case 1:
                return cvsim::trace::EventClass{4, 0x2};
            case 2:
                return cvsim::trace::EventClass{2, 0x1};
            case 3:
                return cvsim::trace::EventClass{4, 0x1};
            default:
                return std::nullopt;
        }
    };
    cvsim::trace::Session session(classifier);
    ASSERT_TRUE(session.Enable(FakeControlGuid1, 0x1, 3));
    for (USHORT number : {1, 2, 3, 4}) {
        EXPECT_EQ(SendSample(driver_, driver_.Logger(), number), STATUS_SUCCESS);
    }
    std::vector<cvsim::trace::TraceEvent> events = session.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Number, 2); // flag enabled, level within
    EXPECT_EQ(events[0].Level, 2);
    EXPECT_EQ(events[0].Flag, 0x1u);
    EXPECT_EQ(events[1].Number, 4); // unknown to the classifier: kept, level unknown
    EXPECT_EQ(events[1].Level, 0);
    EXPECT_EQ(session.Counters().FilteredOut, 2u); // 1: flag not enabled; 3: level above 3
}

// Every lost message is counted under its cause and still takes its sequence number, so the
// numbers of the stored events show a gap exactly where messages were lost; filtered messages
// take none.
TEST_F(TraceSessionTest, LostMessagesAreCountedByCauseAndLeaveGapsInTheSequence) {
    cvsim::trace::Session session(
        [](const GUID&, uint16_t number) {
            return cvsim::trace::EventClass{4, number == 9 ? 0x2u : 0x1u};
        },
        2);
    ASSERT_TRUE(session.Enable(FakeControlGuid1, 0x1, 4));
    EXPECT_EQ(SendSample(driver_, driver_.Logger()), STATUS_SUCCESS);    // 1, kept
    EXPECT_EQ(SendSample(driver_, driver_.Logger(), 9), STATUS_SUCCESS); // filtered, no number
    static uint8_t big[64 * 1024 + 1];
    EXPECT_NE(driver_.Send(driver_.Logger(), AllMessageFlags, &FakeMessageGuid, 1, big, sizeof(big),
                           static_cast<const void*>(nullptr)),
              STATUS_SUCCESS);                                        // 2, too large
    EXPECT_EQ(SendSample(driver_, driver_.Logger()), STATUS_SUCCESS); // 3, kept
    EXPECT_NE(SendSample(driver_, driver_.Logger()), STATUS_SUCCESS); // 4, buffer full
    EXPECT_NE(SendSample(driver_, driver_.Logger()), STATUS_SUCCESS); // 5, buffer full
    session.TakeEvents();
    EXPECT_EQ(SendSample(driver_, driver_.Logger()), STATUS_SUCCESS); // 6, kept
    const TRACEHANDLE handle = driver_.Logger();
    session.Disable(FakeControlGuid1);
    EXPECT_EQ(SendSample(driver_, handle), STATUS_INVALID_HANDLE); // 7, after disable
    ASSERT_TRUE(session.Enable(FakeControlGuid1, 0x1, 4));
    EXPECT_EQ(SendSample(driver_, driver_.Logger()), STATUS_SUCCESS); // 8, kept

    const cvsim::trace::SessionCounters counters = session.Counters();
    EXPECT_EQ(counters.Kept, 4u);
    EXPECT_EQ(counters.FilteredOut, 1u);
    EXPECT_EQ(counters.LostTooLarge, 1u);
    EXPECT_EQ(counters.LostBufferFull, 2u);
    EXPECT_EQ(counters.LostAfterDisable, 1u);
    EXPECT_EQ(counters.Lost(), 4u);
    const std::vector<cvsim::trace::TraceEvent> events = session.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Sequence, 6u);
    EXPECT_EQ(events[1].Sequence, 8u);
}

// The loader forgets a module's provider at unload even if the driver never stopped tracing, and
// its control block (memory of a module that is gone) is not written afterwards.
TEST_F(TraceSessionTest, UnloadForgetsAProviderThatWasNotCleanedUp) {
    cvsim::trace::Session session;
    ASSERT_TRUE(session.Enable(FakeControlGuid1, 0x1, 4));
    system_.Unload(driver_.Module);
    EXPECT_FALSE(cvsim::trace::IsProviderRegistered(FakeControlGuid1));
    session.Disable(FakeControlGuid1);
    EXPECT_EQ(driver_.Logger(), session.Handle());
}

TEST_F(TraceSessionTest, MisuseOfRegistrationIsAVerifierViolation) {
    cvsim::VerifierRecorder recorder;
    driver_.StartTracing(); // registered once already at entry
    EXPECT_TRUE(recorder.Saw("trace provider registered twice"));
    recorder.Clear();
    driver_.Kernel->CvWppRegisterProvider(driver_.Globals, driver_.DriverObject, nullptr, &driver_.Control);
    EXPECT_TRUE(recorder.Saw(cvsim::rules::InvalidParameter));
    EXPECT_EQ(cvsim::trace::RegisteredProviderCount(), 1u);
}
