// Several audio-stack clients on one device in real time, each on its own thread, while the engine
// timer runs on the simulation's timer thread: a render client cycling through whole stream lives
// and delivering packets, capture clients opening, running, pausing, resuming and closing streams
// while they fetch packets and query positions, and a client that only opens and closes streams.
// Run under the thread sanitizer this is where races show; everywhere it checks that the verifier
// stays quiet (it aborts otherwise), that every call answers one of its documented statuses, that
// every frame a stream advanced is accounted for at each stop, and that nothing leaks. The render
// client writes packet memory through the audio stack's packet-memory accessor, as the engine does.
#include "stream_test_support.h"

#include "audiostack/packet_memory.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

namespace streamtest {
namespace {

using Clock = std::chrono::steady_clock;

class ConcurrencyTest : public CableTest {
protected:
    void SetUp() override {
        CableTest::SetUp();
        cvsim::Clock::UseRealTime();
    }
    void TearDown() override {
        CableTest::TearDown();
        cvsim::Clock::UseVirtualTime();
    }

    // Owner thread, stream stopped: every frame the stream advanced since prepare sits in a packet
    // that completed or in the current one, and every frame is one the engine moved, skipped or
    // padded.
    void CheckAccounting(ACXSTREAM stream, bool capture) {
        PCV_ADAPTIVE_STREAM context = Context(stream);
        const StreamStatistics& statistics = context->Statistics;
        EXPECT_EQ(context->FramesProcessed,
                  ULONG64(context->PacketsCompleted) * context->FramesPerPacket + context->FramesInPacket);
        EXPECT_EQ(context->PresentationFrames, context->FramesProcessed);
        if (capture) {
            EXPECT_EQ(context->FramesProcessed, statistics.CaptureFramesWritten + statistics.SkippedFrames +
                                                    statistics.PartialPacketFramesPadded);
            EXPECT_EQ(statistics.CaptureFramesWritten,
                      statistics.CaptureNonSilentFrames + statistics.CaptureSilentFrames);
        } else {
            EXPECT_EQ(context->FramesProcessed, statistics.RenderFramesRead + statistics.RenderFramesMissing +
                                                    statistics.SkippedFrames);
        }
        std::lock_guard lock(totalsMutex_);
        (capture ? captureFrames_ : renderFrames_) += context->FramesProcessed;
        ++stops_;
    }

    void RenderClient(Clock::time_point end, uint32_t seed);
    void CaptureClient(Clock::time_point end, uint32_t seed);
    void ChurnClient(Clock::time_point end);

    std::mutex totalsMutex_;
    uint64_t renderFrames_ = 0;
    uint64_t captureFrames_ = 0;
    uint64_t stops_ = 0;
    uint64_t lives_ = 0;
    std::atomic<uint64_t> renderPacketsAccepted_{0};
    std::atomic<uint64_t> capturePacketsFetched_{0};
};

void CableSleep(std::mt19937& random, int lowMs, int highMs) {
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(lowMs * 1000, highMs * 1000)(random)));
}

void ConcurrencyTest::RenderClient(Clock::time_point end, uint32_t seed) {
    std::mt19937 random(seed);
    const StreamFormat formats[] = {Stereo16At48k, Stereo16At24k, MonoFloatAt16k};
    while (Clock::now() < end) {
        const StreamFormat format = formats[random() % 3];
        auto created = cvsim::acx::CreateStream(RenderCircuit(), nullptr, OfferedFormat(format),
                                                &AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
        if (created.Status == STATUS_DEVICE_BUSY) { // the churn client holds the render slot
            CableSleep(random, 1, 2);
            continue;
        }
        ASSERT_EQ(created.Status, STATUS_SUCCESS) << StatusName(created.Status);
        ACXSTREAM stream = created.Stream;
        PCV_ADAPTIVE_STREAM context = Context(stream);
        const ULONG packets = 2;
        PACX_RTPACKET table = nullptr;
        ASSERT_EQ(cvsim::acx::AllocateRtPackets(stream, packets, 10 * BytesPerMs(format), &table),
                  STATUS_SUCCESS);
        ASSERT_EQ(cvsim::acx::PrepareHardware(stream), STATUS_SUCCESS);
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(cvsim::acx::Run(stream), STATUS_SUCCESS);
            // A stop forgets what was delivered; the client starts again from the current packet.
            ULONG current = 0;
            ASSERT_EQ(cvsim::acx::GetCurrentPacket(stream, &current), STATUS_SUCCESS);
            ULONG next = current;
            const auto stopAt = Clock::now() + std::chrono::milliseconds(40 + random() % 120);
            while (Clock::now() < stopAt) {
                ASSERT_EQ(cvsim::acx::GetCurrentPacket(stream, &current), STATUS_SUCCESS);
                if (LONG(next - current) < 0) {
                    next = current;
                }
                // Only packets not yet handed over are written: the engine reads a delivered packet
                // without a lock while it plays it.
                for (; LONG(next - current) < LONG(packets); ++next) {
                    UCHAR* audio =
                        context->PacketBuffers[next % packets] + table[next % packets].RtPacketOffset;
                    cvhost::FillPacketMemory(audio, static_cast<uint8_t>((next & 0x7f) | 1),
                                             context->PacketSize);
                    NTSTATUS status = cvsim::acx::SetRenderPacket(stream, next, 0, 0).value();
                    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DATA_LATE_ERROR)
                        << StatusName(status);
                    if (status == STATUS_SUCCESS) {
                        ++renderPacketsAccepted_;
                    }
                }
                ULONGLONG frames = 0;
                ULONGLONG qpc = 0;
                ASSERT_EQ(cvsim::acx::GetPresentationPosition(stream, &frames, &qpc), STATUS_SUCCESS);
                CableSleep(random, 1, 4);
            }
            ASSERT_EQ(cvsim::acx::Pause(stream), STATUS_SUCCESS);
            CheckAccounting(stream, false);
        }
        EXPECT_TRUE(cvsim::acx::FreeRtPackets(stream, table, packets));
        ASSERT_EQ(cvsim::acx::DeleteStream(stream), STATUS_SUCCESS);
        std::lock_guard lock(totalsMutex_);
        ++lives_;
    }
}

void ConcurrencyTest::CaptureClient(Clock::time_point end, uint32_t seed) {
    std::mt19937 random(seed);
    const StreamFormat formats[] = {Stereo16At48k, Mono16At48k, Stereo24At48k, MonoFloatAt16k, Stereo16At24k};
    while (Clock::now() < end) {
        const StreamFormat format = formats[random() % 5];
        auto created = cvsim::acx::CreateStream(CaptureCircuit(), nullptr, OfferedFormat(format),
                                                &AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
        if (created.Status == STATUS_DEVICE_BUSY) {
            CableSleep(random, 1, 3);
            continue;
        }
        ASSERT_EQ(created.Status, STATUS_SUCCESS) << StatusName(created.Status);
        ACXSTREAM stream = created.Stream;
        const ULONG packets = 1 + random() % 2;
        PACX_RTPACKET table = nullptr;
        ASSERT_EQ(
            cvsim::acx::AllocateRtPackets(stream, packets, (5 + random() % 20) * BytesPerMs(format), &table),
            STATUS_SUCCESS);
        ASSERT_EQ(cvsim::acx::PrepareHardware(stream), STATUS_SUCCESS);
        const int runs = 1 + int(random() % 3);
        for (int run = 0; run < runs; ++run) {
            ASSERT_EQ(cvsim::acx::Run(stream), STATUS_SUCCESS);
            const auto stopAt = Clock::now() + std::chrono::milliseconds(20 + random() % 150);
            while (Clock::now() < stopAt) {
                ULONG packet = 0;
                ULONGLONG qpc = 0;
                BOOLEAN more = TRUE;
                NTSTATUS status = cvsim::acx::GetCapturePacket(stream, &packet, &qpc, &more).value();
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DEVICE_NOT_READY)
                    << StatusName(status);
                EXPECT_FALSE(more);
                if (status == STATUS_SUCCESS) {
                    ++capturePacketsFetched_;
                } else {
                    EXPECT_EQ(packet, NoPacketNumber);
                }
                ULONG current = 0;
                ASSERT_EQ(cvsim::acx::GetCurrentPacket(stream, &current), STATUS_SUCCESS);
                CableSleep(random, 1, 5);
            }
            ASSERT_EQ(cvsim::acx::Pause(stream), STATUS_SUCCESS);
            CheckAccounting(stream, true);
        }
        if (random() % 2 == 0) {
            ASSERT_EQ(cvsim::acx::ReleaseHardware(stream), STATUS_SUCCESS);
        }
        EXPECT_TRUE(cvsim::acx::FreeRtPackets(stream, table, packets));
        ASSERT_EQ(cvsim::acx::DeleteStream(stream), STATUS_SUCCESS);
        std::lock_guard lock(totalsMutex_);
        ++lives_;
    }
}

// Opens and closes streams on both circuits as fast as it can, competing for the slots.
void ConcurrencyTest::ChurnClient(Clock::time_point end) {
    uint64_t round = 0;
    while (Clock::now() < end) {
        ACXCIRCUIT circuit = (++round % 4 == 0) ? RenderCircuit() : CaptureCircuit();
        auto created = cvsim::acx::CreateStream(circuit, nullptr, OfferedFormat(Mono16At48k),
                                                &AUDIO_SIGNALPROCESSINGMODE_RAW);
        ASSERT_TRUE(created.Status == STATUS_SUCCESS || created.Status == STATUS_DEVICE_BUSY)
            << StatusName(created.Status);
        if (created.Status == STATUS_SUCCESS) {
            ULONGLONG frames = 0;
            ULONGLONG qpc = 0;
            ASSERT_EQ(cvsim::acx::GetPresentationPosition(created.Stream, &frames, &qpc), STATUS_SUCCESS);
            ASSERT_EQ(cvsim::acx::Pause(created.Stream), STATUS_SUCCESS);
            ASSERT_EQ(cvsim::acx::DeleteStream(created.Stream), STATUS_SUCCESS);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

TEST_F(ConcurrencyTest, ClientsOnAllSlotsInRealTime) {
    const auto end = Clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> clients;
    clients.emplace_back([&] { RenderClient(end, 1); });
    for (uint32_t seed = 2; seed < 6; ++seed) {
        clients.emplace_back([&, seed] { CaptureClient(end, seed); });
    }
    clients.emplace_back([&] { ChurnClient(end); });
    for (std::thread& client : clients) {
        client.join();
    }

    const PCV_ADAPTIVE_DEVICE device = DeviceContext();
    EXPECT_FALSE(device->TimerRunning);
    for (ULONG slot = 0; slot < StreamSlotCount; ++slot) {
        EXPECT_EQ(device->Slots[slot], nullptr);
        EXPECT_EQ(device->SlotReserved[slot], 0);
    }
    // How much audio moved depends on how busy the machine is; that every stop's accounting held is
    // what the clients checked. Each stream life ended in at least one checked stop.
    EXPECT_GE(stops_, lives_);
    std::printf(
        "stream lives %llu, stops checked %llu, render frames %llu, capture frames %llu, render packets "
        "accepted %llu, capture packets fetched %llu, streams published %llu, tickets %llu\n",
        (unsigned long long)lives_, (unsigned long long)stops_, (unsigned long long)renderFrames_,
        (unsigned long long)captureFrames_, (unsigned long long)renderPacketsAccepted_.load(),
        (unsigned long long)capturePacketsFetched_.load(), (unsigned long long)device->StreamSerialCounter,
        (unsigned long long)device->TicketCounter);
}

} // namespace
} // namespace streamtest
