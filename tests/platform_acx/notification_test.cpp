// Packet-complete notifications: the driver reports them at DISPATCH_LEVEL from its engine tick and
// the audio stack's listener gets them on that thread, with nothing of the extension locked.
#include "acx_test_driver.h"

#include <future>
#include <thread>

namespace acxtest {
namespace {

using cvsim::acx::PacketCompletion;

class NotificationTest : public AcxTest {
protected:
    void SetUp() override {
        AcxTest::SetUp();
        circuit_ = AddStandardCircuit();
        ASSERT_NE(circuit_, nullptr);
    }

    static NTSTATUS NotifyAtDispatch(ACXSTREAM stream, ULONG64 packet, ULONG64 qpc) {
        return cvsim::RunAtIrql(DISPATCH_LEVEL,
                                [&] { return AcxRtStreamNotifyPacketComplete(stream, packet, qpc); });
    }

    ACXCIRCUIT circuit_ = nullptr;
};

TEST_F(NotificationTest, TheListenerGetsEachCompletionAtDispatch) {
    ACXSTREAM stream = OpenStream(circuit_).Stream;
    ASSERT_NE(stream, nullptr);
    std::vector<PacketCompletion> seen;
    ASSERT_TRUE(
        cvsim::acx::SetPacketCompleteListener(stream, [&](const PacketCompletion& c) { seen.push_back(c); }));
    EXPECT_EQ(NotifyAtDispatch(stream, 5, 123456), STATUS_SUCCESS);
    EXPECT_EQ(NotifyAtDispatch(stream, 6, 133456), STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Stream, stream);
    EXPECT_EQ(seen[0].Packet, 5u);
    EXPECT_EQ(seen[0].QpcCompletion, 123456u);
    EXPECT_EQ(seen[0].Irql, DISPATCH_LEVEL);
    EXPECT_EQ(seen[1].Packet, 6u);

    // Without a listener the notification is still accepted and counted.
    cvsim::acx::SetPacketCompleteListener(stream, nullptr);
    EXPECT_EQ(NotifyAtDispatch(stream, 7, 143456), STATUS_SUCCESS);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(cvsim::acx::DescribeStream(stream)->Notifications, 3u);
}

TEST_F(NotificationTest, ABlockingListenerHoldsOnlyItsOwnThread) {
    ACXSTREAM stream = OpenStream(circuit_).Stream;
    ASSERT_NE(stream, nullptr);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    cvsim::acx::SetPacketCompleteListener(stream, [&](const PacketCompletion&) {
        entered.set_value();
        released.wait();
    });
    std::thread engine([&] { EXPECT_EQ(NotifyAtDispatch(stream, 0, 1), STATUS_SUCCESS); });
    entered.get_future().wait();

    // While the tick is held, the audio stack can still work with the extension and the stream.
    EXPECT_EQ(cvsim::acx::Run(stream), std::optional<NTSTATUS>(STATUS_SUCCESS));
    EXPECT_EQ(cvsim::acx::Circuits(device_).size(), 1u);
    std::vector<uint64_t> later;
    cvsim::acx::SetPacketCompleteListener(stream,
                                          [&](const PacketCompletion& c) { later.push_back(c.Packet); });
    EXPECT_EQ(NotifyAtDispatch(stream, 1, 2), STATUS_SUCCESS);
    EXPECT_EQ(later, std::vector<uint64_t>{1});

    release.set_value();
    engine.join();
    EXPECT_EQ(cvsim::acx::DescribeStream(stream)->Notifications, 2u);
}

TEST_F(NotificationTest, AStreamWithoutNotificationSupportIsRefused) {
    SetCreateStreamBehaviour([](WDFDEVICE device, ACXCIRCUIT circuit, ACXPIN, PACXSTREAM_INIT init,
                                ACXDATAFORMAT, const GUID*, ACXOBJECTBAG) {
        return StandardCreateStream(device, circuit, init, false, &LastCreateStream().Stream);
    });
    ACXSTREAM stream = OpenStream(circuit_).Stream;
    ASSERT_NE(stream, nullptr);
    bool called = false;
    cvsim::acx::SetPacketCompleteListener(stream, [&](const PacketCompletion&) { called = true; });
    EXPECT_EQ(NotifyAtDispatch(stream, 0, 1), STATUS_INVALID_DEVICE_STATE);
    EXPECT_FALSE(called);
}

TEST_F(NotificationTest, AStreamDeletedWithItsCircuitStillReachesTheHoldingStack) {
    // The engine may report a last packet while a device release tears the circuit down; the audio
    // stack still holds the stream and still listens.
    ACXSTREAM stream = OpenStream(circuit_).Stream;
    ASSERT_NE(stream, nullptr);
    std::vector<uint64_t> seen;
    cvsim::acx::SetPacketCompleteListener(stream,
                                          [&](const PacketCompletion& c) { seen.push_back(c.Packet); });
    ASSERT_EQ(AcxDeviceRemoveCircuit(device_, circuit_), STATUS_SUCCESS);
    EXPECT_EQ(NotifyAtDispatch(stream, 9, 10), STATUS_SUCCESS);
    EXPECT_EQ(seen, std::vector<uint64_t>{9});
}

} // namespace
} // namespace acxtest
