// The engine's hold on its streams, with real threads: a tick parked inside a packet-complete
// notification still holds every stream it took, so a stop or a close on another thread must wait
// for it.
#include "engine_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using cvtest::EngineFixture;
using namespace std::chrono_literals;

constexpr StreamFormat Format{48000, 2, SampleTypePcm16};

// Waits (in real time) until the stop on another thread has taken the stream out of the engine.
void WaitUntilStopping(EngineFixture& cable, PCV_ADAPTIVE_STREAM stream) {
    for (int i = 0; i < 10000; ++i) {
        bool stopping = false;
        cable.WithStateLock([&] { stopping = stream->Stopping && !stream->Running; });
        if (stopping) {
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the stop never started";
}

TEST(HoldProtocol, StopWaitsUntilTheTickLetsGoOfTheStream) {
    EngineFixture cable;
    auto* held = cable.AddStream(1, Format, 2, 1);
    auto* other = cable.AddStream(2, Format, 2, 1);
    cable.Run(held);
    cable.Run(other);
    cable.AdvanceMs(2);

    auto hold = cable.HoldNextCompletion(other);
    std::thread ticker([&] { cable.AdvanceMs(1); });
    hold->WaitUntilHeld();
    EXPECT_EQ(ReadNoFence(&held->InFlightCount), 1);
    EXPECT_EQ(KeReadStateEvent(&held->IdleEvent), 0);

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        cable.Stop(held);
        stopped = true;
    });
    WaitUntilStopping(cable, held);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped) << "the stop returned while a tick still held the stream";

    hold->Release();
    ticker.join();
    stopper.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(ReadNoFence(&held->InFlightCount), 0);
    EXPECT_NE(KeReadStateEvent(&held->IdleEvent), 0);
    EXPECT_EQ(held->Statistics.StopsWhileRunning, 1u);
    // The other stream keeps the engine going; the stopped one no longer moves.
    const ULONG64 frames = held->FramesProcessed;
    cable.AdvanceMs(3);
    EXPECT_EQ(held->FramesProcessed, frames);
    EXPECT_EQ(other->FramesProcessed, 6u * 48);
}

TEST(HoldProtocol, LastStreamStoppingDuringATickEndsRearming) {
    EngineFixture cable;
    PCV_ADAPTIVE_DEVICE device = cable.DeviceContext();
    auto* stream = cable.AddStream(1, Format, 2, 1);
    cable.Run(stream);
    cable.AdvanceMs(1);

    auto hold = cable.HoldNextCompletion(stream);
    std::thread ticker([&] { cable.AdvanceMs(1); });
    hold->WaitUntilHeld();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        cable.Stop(stream); // stops the timer, waiting for the callback in progress
        stopped = true;
    });
    WaitUntilStopping(cable, stream);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped);

    hold->Release();
    ticker.join();
    stopper.join();
    EXPECT_FALSE(device->TimerRunning);
    EXPECT_FALSE(cvsim::Clock::IsTimerPending(cable.EngineTimer()));
    const ULONG64 callbacks = device->TimerCallbacks;
    cable.AdvanceMs(10);
    EXPECT_EQ(device->TimerCallbacks, callbacks);
    EXPECT_EQ(stream->FramesProcessed, 2u * 48);
}

// The audio stack closes a stream while a tick holds it: the close waits in the driver's pause for
// the tick to let go, and the stream object is gone once both are done; the other stream plays on.
TEST(HoldProtocol, ClosingAStreamATickHoldsWaitsForTheTick) {
    EngineFixture cable;
    auto* doomed = cable.AddStream(1, Format, 2, 1);
    auto* other = cable.AddStream(2, Format, 2, 1);
    cable.Run(doomed);
    cable.Run(other);
    cable.AdvanceMs(2);
    const ACXSTREAM object = cable.Object(doomed);

    auto hold = cable.HoldNextCompletion(other);
    std::thread ticker([&] { cable.AdvanceMs(1); });
    hold->WaitUntilHeld();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        cable.DestroyStream(doomed);
        closed = true;
    });
    WaitUntilStopping(cable, doomed);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed) << "the close returned while a tick still held the stream";
    EXPECT_TRUE(cvsim::acx::DescribeStream(object).has_value());

    hold->Release();
    ticker.join();
    closer.join();
    EXPECT_FALSE(cvsim::acx::DescribeStream(object).has_value()) << "the stream object outlived its close";
    EXPECT_EQ(cable.DeviceContext()->Slots[1], nullptr);
    cable.AdvanceMs(3);
    EXPECT_EQ(other->FramesProcessed, 6u * 48);
}

} // namespace
