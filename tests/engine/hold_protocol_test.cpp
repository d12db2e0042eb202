// The engine's hold on its streams, with real threads: a tick parked inside a packet-complete
// notification still holds every stream it took, so a stop on another thread must wait for it, and
// a stream object deleted meanwhile is destroyed only when that tick lets go.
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

// The tick's reference keeps a deleted stream alive; dropping it is the tick's last act with the
// stream. The stream is a passive-level object, so the framework runs its destroy callback on the
// passive worker after the tick, never inside it at DISPATCH_LEVEL.
TEST(HoldProtocol, DeletedStreamIsDestroyedAtPassiveLevelAfterTheTickThatHeldIt) {
    EngineFixture cable;
    auto* doomed = cable.AddStream(1, Format, 2, 1);
    auto* other = cable.AddStream(2, Format, 2, 1);
    cable.Run(doomed);
    cable.Run(other);
    cable.AdvanceMs(2);
    const uint64_t destroyedBefore = cable.StreamsDestroyed();

    auto hold = cable.HoldNextCompletion(other);
    std::thread ticker([&] { cable.AdvanceMs(1); });
    hold->WaitUntilHeld();
    cable.AbandonStream(doomed); // cleanup ran; the tick's reference keeps the object
    EXPECT_EQ(cable.StreamsDestroyed(), destroyedBefore);

    hold->Release();
    ticker.join();
    EXPECT_EQ(cable.StreamsDestroyed(), destroyedBefore + 1);
    EXPECT_EQ(cable.LastDestroyIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(cable.DeviceContext()->Slots[1], nullptr);
    cable.AdvanceMs(3);
    EXPECT_EQ(other->FramesProcessed, 6u * 48);
}

} // namespace
