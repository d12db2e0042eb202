// What the engine does to streams that the stream callbacks own, driven through the real driver in
// virtual time: a skip silences exactly the skipped frames and re-initialises what it must, the stop
// path waits for an engine tick that holds the stream and clears a loop render buffer, and the
// render-side counters count exactly what they name.
#include "stream_test_support.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <signal.h>
#include <sys/mman.h>
#include <thread>

namespace streamtest {
namespace {

using EnginePathsTest = CableTest;

constexpr int16_t Marker = 0x1234; // a non-zero sample that the 48 kHz path carries unchanged

std::span<uint8_t> PacketAudioOf(ACXSTREAM stream, PACX_RTPACKET table, ULONG index) {
    PCV_ADAPTIVE_STREAM context = Context(stream);
    return {context->PacketBuffers[index] + table[index].RtPacketOffset, context->PacketSize};
}

void FillWithMarker(std::span<uint8_t> audio) {
    for (size_t i = 0; i + 1 < audio.size(); i += 2) {
        std::memcpy(&audio[i], &Marker, 2);
    }
}

bool FrameIsSilent(std::span<const uint8_t> audio, ULONG blockAlign, ULONG frame) {
    for (ULONG b = 0; b < blockAlign; ++b) {
        if (audio[frame * blockAlign + b] != 0) {
            return false;
        }
    }
    return true;
}

LONGLONG Origin(PCV_ADAPTIVE_DEVICE device) {
    return static_cast<LONGLONG>(device->TickOriginQpc);
}

// ---- Skips ----

struct FrameRange {
    ULONG Buffer;
    ULONG From;
    ULONG To;
    bool Audio; // true: every frame holds the render's audio; false: every frame is silent
};

struct SkipCase {
    const char* Name;
    ULONG MsBeforeSkip; // engine ms processed on time before the late callback
    ULONG SkippedMs;    // the late callback finds 4 + SkippedMs ms due
    ULONG PacketsCrossed;
    std::vector<FrameRange> Expected;
};

void PrintTo(const SkipCase& row, std::ostream* out) {
    *out << row.Name;
}

class SkipSilence : public EnginePathsTest, public testing::WithParamInterface<SkipCase> {};

// A 48 kHz stereo render of 100 ms packets of the marker sample feeds a 48 kHz stereo capture of
// two 10 ms packets (480 frames). A skip clears the render packets, so everything captured after it
// is silent; what was captured before it must still be there.
TEST_P(SkipSilence, OnlyTheSkippedFramesBecomeSilent) {
    const SkipCase& row = GetParam();
    ACXSTREAM render = OpenRender(Stereo16At48k);
    ACXSTREAM capture = OpenCapture(Stereo16At48k);
    PACX_RTPACKET renderTable = nullptr;
    PACX_RTPACKET captureTable = nullptr;
    ASSERT_EQ(Allocate(render, 2, 100 * BytesPerMs(Stereo16At48k), &renderTable), STATUS_SUCCESS);
    ASSERT_EQ(Allocate(capture, 2, 10 * BytesPerMs(Stereo16At48k), &captureTable), STATUS_SUCCESS);
    ASSERT_EQ(Prepare(render), STATUS_SUCCESS);
    ASSERT_EQ(Prepare(capture), STATUS_SUCCESS);
    for (ULONG packet = 0; packet < 2; ++packet) {
        FillWithMarker(PacketAudioOf(render, renderTable, packet));
        ASSERT_EQ(cvsim::acx::SetRenderPacket(render, packet, 0, 0), STATUS_SUCCESS);
    }
    ASSERT_EQ(Run(render), STATUS_SUCCESS);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);
    PCV_ADAPTIVE_DEVICE device = DeviceContext();
    const LONGLONG origin = Origin(device);
    cvsim::Clock::AdvanceTo(origin + row.MsBeforeSkip * CountsPerMs);
    ASSERT_EQ(device->ProcessedMs, row.MsBeforeSkip);

    // The next firing, due at the end of the next ms, comes 3 + SkippedMs ms late.
    const uint64_t firing = row.MsBeforeSkip + 1;
    cvsim::Clock::InjectLateness(device->EngineTimer, firing, (3 + row.SkippedMs) * CountsPerMs);
    cvsim::Clock::AdvanceTo(origin + (firing + 3 + row.SkippedMs) * CountsPerMs);
    ASSERT_EQ(device->SkippedMs, row.SkippedMs);

    PCV_ADAPTIVE_STREAM context = Context(capture);
    EXPECT_EQ(context->Statistics.SkippedPackets, row.PacketsCrossed);
    for (const FrameRange& range : row.Expected) {
        const std::span<uint8_t> audio = PacketAudioOf(capture, captureTable, range.Buffer);
        for (ULONG frame = range.From; frame < range.To; ++frame) {
            ASSERT_EQ(FrameIsSilent(audio, context->BlockAlign, frame), !range.Audio)
                << "buffer " << range.Buffer << " frame " << frame;
        }
    }
    ASSERT_EQ(Pause(capture), STATUS_SUCCESS);
    ASSERT_EQ(Pause(render), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipSilence,
    testing::Values(
        // 13 ms on time: packet 0 complete (told to the client), packet 1 holds 144 frames. The skip of
        // ms 13 (48 frames) crosses no boundary; ms 14-17 follow, silent.
        SkipCase{"WithinAPacket", 13, 1, 0, {{0, 0, 480, true}, {1, 0, 144, true}, {1, 144, 384, false}}},
        // 18 ms on time: packet 1 holds 384 frames. The skip of ms 18-22 (240 frames) completes packet 1
        // with 96 silent frames and begins packet 2 (in buffer 0) with 144; ms 23-26 follow, silent.
        // The rest of buffer 0 still holds packet 0 until the engine gets there.
        SkipCase{"AcrossABoundary",
                 18,
                 5,
                 1,
                 {{1, 0, 384, true}, {1, 384, 480, false}, {0, 0, 336, false}, {0, 336, 480, true}}},
        // 23 ms on time: packet 2 holds 144 frames in buffer 0, whose other frames still hold packet 0's
        // audio from the first pass. The skip of ms 23 silences from frame 144 exactly, not a frame
        // later; ms 24-27 follow, silent; frames 384 on still hold packet 0.
        SkipCase{"InABufferUsedBefore",
                 23,
                 1,
                 0,
                 {{0, 0, 144, true}, {0, 144, 384, false}, {0, 384, 480, true}, {1, 0, 480, true}}}),
    [](const auto& info) { return std::string(info.param.Name); });

// Packet memory is shared with the client without a lock, so a skip may announce the packets it
// crosses (the capture-packet query's answer) only once their skipped frames are silent: a client
// that copied an announced packet while the skip was still silencing it would get half a packet,
// and its torn-read check (the current packet is only one ahead) would let that through. The
// capture buffers are made read-only before the late callback; the first write into them, the
// skip's silencing, stops in a fault handler that notes what was announced and notified then.
struct FirstWrite {
    uintptr_t From = 0;
    uintptr_t To = 0;
    PCV_ADAPTIVE_STREAM Stream = nullptr;
    bool Seen = false;
    ULONG AnnouncedPacket = 0;
    ULONG64 NotifiedPacket = 0; // the last packet the listener heard of
    ULONG64 NotifiedAtFirstWrite = 0;
    struct sigaction Previous {};
};
FirstWrite firstWrite;

void OnFirstWrite(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (address < firstWrite.From || address >= firstWrite.To) {
        // Not ours: the simulation's guard pages have their own handler.
        if ((firstWrite.Previous.sa_flags & SA_SIGINFO) != 0 && firstWrite.Previous.sa_sigaction != nullptr) {
            firstWrite.Previous.sa_sigaction(signal, info, context);
            return;
        }
        ::signal(signal, SIG_DFL);
        return;
    }
    firstWrite.Seen = true;
    firstWrite.AnnouncedPacket = firstWrite.Stream->LastCapturePacket;
    firstWrite.NotifiedAtFirstWrite = firstWrite.NotifiedPacket;
    mprotect(reinterpret_cast<void*>(firstWrite.From), firstWrite.To - firstWrite.From,
             PROT_READ | PROT_WRITE);
}

TEST_F(EnginePathsTest, ASkipAnnouncesTheCrossedPacketsOnlyOnceTheyAreSilent) {
    ACXSTREAM render = OpenRender(Stereo16At48k);
    ACXSTREAM capture = OpenCapture(Stereo16At48k);
    PACX_RTPACKET renderTable = nullptr;
    ASSERT_EQ(Allocate(render, 2, 100 * BytesPerMs(Stereo16At48k), &renderTable), STATUS_SUCCESS);
    PACX_RTPACKET captureTable = nullptr;
    ASSERT_EQ(Allocate(capture, 2, 10 * BytesPerMs(Stereo16At48k), &captureTable), STATUS_SUCCESS);
    ASSERT_EQ(Prepare(render), STATUS_SUCCESS);
    ASSERT_EQ(Prepare(capture), STATUS_SUCCESS);
    for (ULONG packet = 0; packet < 2; ++packet) {
        FillWithMarker(PacketAudioOf(render, renderTable, packet));
        ASSERT_EQ(cvsim::acx::SetRenderPacket(render, packet, 0, 0), STATUS_SUCCESS);
    }
    ASSERT_EQ(Run(render), STATUS_SUCCESS);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);
    PCV_ADAPTIVE_DEVICE device = DeviceContext();
    PCV_ADAPTIVE_STREAM context = Context(capture);
    const LONGLONG origin = Origin(device);
    // Two packets of 10 ms: after 18 ms packet 0 is announced and packet 1 holds 384 frames.
    cvsim::Clock::AdvanceTo(origin + 18 * CountsPerMs);
    ASSERT_EQ(context->LastCapturePacket, 0u);

    // Firing 19 comes 8 ms late: ms 18-22 are skipped, which completes packet 1 (in buffer 1).
    firstWrite = FirstWrite{};
    firstWrite.From = reinterpret_cast<uintptr_t>(context->PacketBuffers[1]);
    firstWrite.To = firstWrite.From + context->PacketBufferSizes[1];
    firstWrite.Stream = context;
    ASSERT_EQ(firstWrite.From % 4096, 0u) << "packet buffers are whole pages";
    cvsim::acx::SetPacketCompleteListener(capture, [](const cvsim::acx::PacketCompletion& completion) {
        firstWrite.NotifiedPacket = completion.Packet;
    });
    struct sigaction action {};
    action.sa_sigaction = OnFirstWrite;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &action, &firstWrite.Previous), 0);
    ASSERT_EQ(mprotect(context->PacketBuffers[1], context->PacketBufferSizes[1], PROT_READ), 0);
    cvsim::Clock::InjectLateness(device->EngineTimer, 19, 8 * CountsPerMs);
    cvsim::Clock::AdvanceTo(origin + 27 * CountsPerMs);
    sigaction(SIGSEGV, &firstWrite.Previous, nullptr);
    mprotect(context->PacketBuffers[1], context->PacketBufferSizes[1], PROT_READ | PROT_WRITE);

    ASSERT_EQ(device->SkippedMs, 5u);
    EXPECT_TRUE(FrameIsSilent(PacketAudioOf(capture, captureTable, 1), context->BlockAlign, 384));
    ASSERT_TRUE(firstWrite.Seen) << "the skip never wrote the capture buffer";
    EXPECT_EQ(firstWrite.AnnouncedPacket, 0u) << "packet 1 was announced before the skip silenced it";
    EXPECT_EQ(firstWrite.NotifiedAtFirstWrite, 0u) << "packet 1 was notified before the skip silenced it";
    EXPECT_EQ(firstWrite.NotifiedPacket, 1u);
    EXPECT_EQ(context->LastCapturePacket, 1u);
    ASSERT_EQ(Pause(capture), STATUS_SUCCESS);
    ASSERT_EQ(Pause(render), STATUS_SUCCESS);
}

// Around one late callback that skips 2 ms: the capture stream's backlog is dropped and counted,
// both converters start afresh (a primed 24 kHz render converter books its tail as lost), a loop
// render buffer is cleared, a failed notification of the skip is counted, and a stream that joins
// exactly at the skip target is left alone.
TEST_F(EnginePathsTest, SkipResetsWhatItMustAndCountsWhatItDrops) {
    constexpr StreamFormat Stereo16At24kRender{24000, 2, SampleTypePcm16};
    ACXSTREAM render = OpenRender(Stereo16At24kRender);
    ACXSTREAM capture = OpenCapture(Stereo16At48k);
    ACXSTREAM joiner = OpenCapture(Stereo16At48k);
    PACX_RTPACKET renderTable = nullptr;
    ASSERT_EQ(Allocate(render, 1, 10 * BytesPerMs(Stereo16At24kRender), &renderTable), STATUS_SUCCESS);
    ASSERT_EQ(Allocate(capture, 2, BytesPerMs(Stereo16At48k)), STATUS_SUCCESS);
    ASSERT_EQ(Allocate(joiner, 2, BytesPerMs(Stereo16At48k)), STATUS_SUCCESS);
    for (ACXSTREAM stream : {render, capture, joiner}) {
        ASSERT_EQ(Prepare(stream), STATUS_SUCCESS);
    }
    FillWithMarker(PacketAudioOf(render, renderTable, 0));
    ASSERT_EQ(Run(render), STATUS_SUCCESS);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS);
    PCV_ADAPTIVE_DEVICE device = DeviceContext();
    const LONGLONG origin = Origin(device);
    cvsim::Clock::AdvanceTo(origin + 13 * CountsPerMs);
    ASSERT_EQ(device->ProcessedMs, 13u);

    // Firing 14 comes at 19 ms: due 6, ms 13 and 14 skipped (target 15), ms 15-18 processed. The
    // joiner, run at 14.5 ms, starts at ms 15: the target itself.
    cvsim::Clock::InjectLateness(device->EngineTimer, 14, 5 * CountsPerMs);
    cvsim::Clock::AdvanceTo(origin + 145 * CountsPerMs / 10);
    ASSERT_EQ(Run(joiner), STATUS_SUCCESS);
    PCV_ADAPTIVE_STREAM renderContext = Context(render);
    PCV_ADAPTIVE_STREAM captureContext = Context(capture);
    PCV_ADAPTIVE_STREAM joinerContext = Context(joiner);
    ASSERT_EQ(joinerContext->StartMs, 15u);

    // A backlog of 100 CableFrames waits in the capture stream's CaptureFifo.
    CableFrame backlog[100] = {};
    WithStateLock([&] { CaptureFifoPushFrames(captureContext, backlog, 100); });
    ASSERT_TRUE(renderContext->RenderConverterPrimed);
    const StreamStatistics renderBefore = renderContext->Statistics;
    const StreamStatistics captureBefore = captureContext->Statistics;
    const StreamStatistics joinerBefore = joinerContext->Statistics;
    // The render stream crosses no packet in the skip (its loop is 10 ms), so the first notification
    // of the late callback is the capture stream's report of the packets the skip crossed.
    cvsim::Faults::FailNth("AcxRtStreamNotifyPacketComplete", 1, STATUS_UNSUCCESSFUL);
    cvsim::Clock::AdvanceTo(origin + 19 * CountsPerMs);
    ASSERT_EQ(device->SkippedMs, 2u);

    EXPECT_EQ(captureContext->Statistics.SkippedFrames - captureBefore.SkippedFrames, 2u * 48);
    EXPECT_EQ(captureContext->Statistics.FifoFramesDiscarded - captureBefore.FifoFramesDiscarded, 100u);
    EXPECT_EQ(captureContext->Statistics.ConverterResets - captureBefore.ConverterResets, 1u);
    EXPECT_EQ(captureContext->Statistics.NotifyFailures - captureBefore.NotifyFailures, 1u);
    EXPECT_EQ(renderContext->Statistics.ConverterResets - renderBefore.ConverterResets, 1u);
    EXPECT_EQ(renderContext->Statistics.LostTailFrames - renderBefore.LostTailFrames, 192u);
    EXPECT_EQ(renderContext->Statistics.NotifyFailures, renderBefore.NotifyFailures);
    const std::span<const uint8_t> loop(renderContext->PacketBuffers[0], renderContext->PacketBufferSizes[0]);
    EXPECT_EQ(std::count(loop.begin(), loop.end(), 0), static_cast<ptrdiff_t>(loop.size()))
        << "the loop buffer would play the old audio again";
    EXPECT_EQ(joinerContext->Statistics.SkippedFrames, joinerBefore.SkippedFrames);
    EXPECT_EQ(joinerContext->Statistics.ConverterResets, joinerBefore.ConverterResets);
    EXPECT_EQ(joinerContext->FramesProcessed, 4u * 48);
    for (ACXSTREAM stream : {joiner, capture, render}) {
        ASSERT_EQ(Pause(stream), STATUS_SUCCESS);
    }
}

// ---- The stop path ----

// A tick parks inside the packet-complete notification of one capture stream while it holds both;
// a pause of the other stream, from another thread, must not return before the tick lets go.
TEST_F(EnginePathsTest, StopReturnsOnlyAfterTheTickReleasedTheStream) {
    ACXSTREAM notified = OpenCapture(Stereo16At48k);
    ACXSTREAM stopped = OpenCapture(Stereo16At48k);
    AllocateAndPrepare(notified, 2, 1);
    AllocateAndPrepare(stopped, 2, 1);
    ASSERT_EQ(Run(notified), STATUS_SUCCESS);
    ASSERT_EQ(Run(stopped), STATUS_SUCCESS);

    std::mutex mutex;
    std::condition_variable changed;
    bool parked = false;
    bool released = false;
    cvsim::acx::SetPacketCompleteListener(notified, [&](const cvsim::acx::PacketCompletion&) {
        std::unique_lock lock(mutex);
        parked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    const LONGLONG origin = Origin(DeviceContext());
    std::thread ticker([&] { cvsim::Clock::AdvanceTo(origin + CountsPerMs); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return parked; });
    }
    PCV_ADAPTIVE_STREAM stoppedContext = Context(stopped);
    ASSERT_EQ(stoppedContext->InFlightCount, 1);

    std::atomic<bool> stopReturned{false};
    std::thread stopper([&] {
        EXPECT_EQ(Pause(stopped), STATUS_SUCCESS);
        stopReturned = true;
    });
    // Once the stop has withdrawn the stream it can only be waiting for the tick. A stop that did not
    // wait would return within this pause; one that waits never does, so the check cannot flake.
    bool withdrawn = false;
    while (!withdrawn && !stopReturned.load()) {
        WithStateLock([&] { withdrawn = stoppedContext->Stopping != 0; });
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopReturned.load()) << "the stop returned while the tick still held the stream";

    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    ticker.join();
    stopper.join();
    EXPECT_TRUE(stopReturned.load());
    EXPECT_EQ(stoppedContext->InFlightCount, 0);
    cvsim::acx::SetPacketCompleteListener(notified, {});
    ASSERT_EQ(Pause(notified), STATUS_SUCCESS);
}

// A stop clears a loop render buffer, which would otherwise be heard again at the next run, and
// leaves the buffers of a two-packet render stream to the client.
TEST_F(EnginePathsTest, StopClearsOnlyALoopRenderBuffer) {
    for (ULONG packets : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << packets << " packet(s)");
        ACXSTREAM render = OpenRender(Stereo16At48k);
        PACX_RTPACKET table = nullptr;
        ASSERT_EQ(Allocate(render, packets, 10 * BytesPerMs(Stereo16At48k), &table), STATUS_SUCCESS);
        ASSERT_EQ(Prepare(render), STATUS_SUCCESS);
        for (ULONG packet = 0; packet < packets; ++packet) {
            FillWithMarker(PacketAudioOf(render, table, packet));
        }
        ASSERT_EQ(Run(render), STATUS_SUCCESS);
        cvsim::Clock::AdvanceMs(5);
        ASSERT_EQ(Pause(render), STATUS_SUCCESS);
        for (ULONG packet = 0; packet < packets; ++packet) {
            const std::span<uint8_t> audio = PacketAudioOf(render, table, packet);
            const auto zeros = std::count(audio.begin(), audio.end(), 0);
            if (packets == 1) {
                EXPECT_EQ(zeros, static_cast<ptrdiff_t>(audio.size()));
            } else {
                EXPECT_EQ(zeros, 0);
            }
        }
        Close(render);
    }
}

// ---- Render counters ----

// Render frames are unheard exactly while no capture stream takes part, and only the frames that
// are silent count as silent.
TEST_F(EnginePathsTest, UnheardAndSilentRenderFramesAreCountedExactly) {
    ACXSTREAM render = OpenRender(Stereo16At48k);
    ACXSTREAM capture = OpenCapture(Stereo16At48k);
    PACX_RTPACKET table = nullptr;
    ASSERT_EQ(Allocate(render, 2, 10 * BytesPerMs(Stereo16At48k), &table), STATUS_SUCCESS);
    AllocateAndPrepare(capture, 2, 10);
    ASSERT_EQ(Prepare(render), STATUS_SUCCESS);
    // Packet 0: 240 silent frames, then 240 with audio; packet 1: audio throughout.
    FillWithMarker(PacketAudioOf(render, table, 0).subspan(240 * 4));
    FillWithMarker(PacketAudioOf(render, table, 1));
    ASSERT_EQ(cvsim::acx::SetRenderPacket(render, 0, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(cvsim::acx::SetRenderPacket(render, 1, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(Run(render), STATUS_SUCCESS);
    PCV_ADAPTIVE_STREAM context = Context(render);
    const LONGLONG origin = Origin(DeviceContext());

    cvsim::Clock::AdvanceTo(origin + 5 * CountsPerMs); // ms 0-4: nobody listens
    EXPECT_EQ(context->Statistics.RenderFramesUnheard, 5u * 48);
    ASSERT_EQ(Run(capture), STATUS_SUCCESS); // joins at ms 5
    cvsim::Clock::AdvanceTo(origin + 15 * CountsPerMs);
    EXPECT_EQ(context->Statistics.RenderFramesUnheard, 5u * 48);
    ASSERT_EQ(Pause(capture), STATUS_SUCCESS);
    cvsim::Clock::AdvanceTo(origin + 18 * CountsPerMs); // ms 15-17: alone again
    EXPECT_EQ(context->Statistics.RenderFramesUnheard, 8u * 48);

    EXPECT_EQ(context->Statistics.RenderFramesRead, 18u * 48);
    EXPECT_EQ(context->Statistics.SilentFramesRead, 240u);
    ASSERT_EQ(Pause(render), STATUS_SUCCESS);
}

// Only a converting render stream primes its converter; a stop books a primed converter's tail as
// lost and nothing for a 48 kHz stream. Once the client writes silence, 4 ms of it (192
// CableFrames, the tail the flush would feed) ring the converter out: a loop buffer, which cannot
// be given the end-of-stream flag, ends that way, and a stop after it has lost nothing.
TEST_F(EnginePathsTest, OnlyAConvertingRenderConverterIsPrimed) {
    struct Row {
        ULONG Rate;
        uint64_t SilentMs; // after 3 ms of sound
        bool Primed;
    };
    for (const Row row : {Row{48000, 0, false}, Row{24000, 0, true}, Row{16000, 0, true}, Row{24000, 3, true},
                          Row{24000, 4, false}, Row{24000, 5, false}, Row{16000, 3, true},
                          Row{16000, 4, false}, Row{16000, 5, false}}) {
        SCOPED_TRACE(testing::Message() << row.Rate << " Hz, " << row.SilentMs << " ms of silence");
        const StreamFormat format{row.Rate, 2, SampleTypePcm16};
        ACXSTREAM render = OpenRender(format);
        PACX_RTPACKET table = nullptr;
        ASSERT_EQ(Allocate(render, 1, 10 * BytesPerMs(format), &table), STATUS_SUCCESS);
        ASSERT_EQ(Prepare(render), STATUS_SUCCESS);
        FillWithMarker(PacketAudioOf(render, table, 0));
        ASSERT_EQ(Run(render), STATUS_SUCCESS);
        cvsim::Clock::AdvanceMs(3);
        const std::span<uint8_t> audio = PacketAudioOf(render, table, 0);
        std::fill(audio.begin(), audio.end(), uint8_t{0});
        cvsim::Clock::AdvanceMs(row.SilentMs);
        PCV_ADAPTIVE_STREAM context = Context(render);
        EXPECT_EQ(context->RenderConverterPrimed != 0, row.Primed);
        const ULONG64 lostBefore = context->Statistics.LostTailFrames;
        ASSERT_EQ(Pause(render), STATUS_SUCCESS);
        EXPECT_EQ(context->Statistics.LostTailFrames - lostBefore, row.Primed ? 192u : 0u);
        EXPECT_FALSE(context->RenderConverterPrimed);
        Close(render);
    }
}

} // namespace
} // namespace streamtest
