// Kernel services as a driver uses them: IRQL through spin locks, mutual exclusion by spin lock
// and mutex, the mutex's owner and recursion, notification events, pool and MDLs.
#include "cvsim/system.h"

#include "builds/build_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

extern "C" CV_MODULE_ENTRY CvModuleEntry;

namespace {

constexpr ULONG Tag = CV_POOL_TAG('V', 'o', 'A', 'd');

class KernelServices : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(system_.Load(&CvModuleEntry, {}, &module_), STATUS_SUCCESS); }

    // Runs body on several threads at once, each count times.
    static void Hammer(int threads, int count, const std::function<void()>& body) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (int i = 0; i < count; ++i) {
                    body();
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
    }

    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
};

TEST_F(KernelServices, SpinLockRaisesToDispatchRestoresTheGivenIrqlAndExcludes) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    cvsim::RunAtIrql(APC_LEVEL, [&] {
        // Returns the IRQL held before raising; passing it back to KeReleaseSpinLock restores
        // APC_LEVEL rather than PASSIVE_LEVEL.
        KIRQL previous = KeAcquireSpinLockRaiseToDpc(&lock);
        EXPECT_EQ(previous, APC_LEVEL);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        KeReleaseSpinLock(&lock, previous);
        EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    });

    long long total = 0; // guarded by lock; a lost update shows as a short total
    Hammer(4, 20000, [&] {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
        // The read and the write are separate steps, so without exclusion two threads could read
        // the same value and one increment would be lost.
        long long seen = total;
        total = seen + 1;
        KeReleaseSpinLock(&lock, irql);
    });
    // Four threads times 20000 increments.
    EXPECT_EQ(total, 80000);
}

TEST_F(KernelServices, MutexExcludesAndCountsRecursiveAcquisitions) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    long long total = 0;
    Hammer(4, 5000, [&] {
        // ASSERT_EQ inside the lambda only returns from that one iteration, not from the test.
        ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        long long seen = total;
        total = seen + 1;
        KeReleaseMutex(&mutex, FALSE);
    });
    EXPECT_EQ(total, 20000);

    // The kernel mutex is recursive: the owner acquires again without a report, and it takes as
    // many releases to free it.
    cvsim::VerifierRecorder recorder;
    // Polls the mutex from a new thread with a zero timeout and releases it at once if acquired;
    // the thread is joined before status is read.
    auto otherThreadGetsIt = [&] {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::thread([&] {
            LARGE_INTEGER noWait{};
            status = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &noWait);
            if (status == STATUS_SUCCESS) {
                KeReleaseMutex(&mutex, FALSE);
            }
        }).join();
        return status == STATUS_SUCCESS;
    };
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(recorder.Reports().empty());
    // One release of two leaves the owner still holding the mutex, so another thread cannot take
    // it yet.
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_FALSE(otherThreadGetsIt());
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_TRUE(otherThreadGetsIt());
}

TEST_F(KernelServices, NotificationEventStaysSetUntilClearedAndReleasesWaiters) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER shortWait;
    // A negative value means relative time in 100 ns units: 10000 × 100 ns = 1 ms.
    shortWait.QuadPart = -10000; // 1 ms
    // The event starts not signalled, so the wait runs out.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);

    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            ++released;
        });
    }
    // KeSetEvent returns the previous state, 0. Waiters that had not started waiting yet still
    // pass, because a notification event stays signalled.
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(released.load(), 3);
    EXPECT_EQ(KeReadStateEvent(&event), 1); // a notification event is not consumed by waits
    // The event is still set, so the previous state returned is now 1.
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(KernelServices, PoolIsZeroFilledAndAnMdlDescribesTheWholeBuffer) {
    constexpr ULONG Size = 5000; // crosses a page boundary wherever it starts
    auto* buffer = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, Size, Tag));
    ASSERT_NE(buffer, nullptr);
    for (ULONG i = 0; i < Size; ++i) {
        // ASSERT stops at the first non-zero byte and reports its index instead of producing
        // thousands of failures.
        ASSERT_EQ(buffer[i], 0) << i;
    }
    // The ledger counts live bytes per tag for this module; here that is exactly the one
    // allocation.
    EXPECT_EQ(system_.Ledger(module_).BytesWithTag(Tag), Size);

    PMDL mdl = IoAllocateMdl(buffer, Size, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    // For nonpaged pool the MDL maps to the buffer's own address, so MappedSystemVa equals buffer
    // and both mapping flags are set.
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(mdl->MappedSystemVa, buffer);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer);
    EXPECT_EQ(MmGetMdlByteCount(mdl), Size);
    EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(system_.Ledger(module_).Mdls, 1u);

    IoFreeMdl(mdl);
    ExFreePoolWithTag(buffer, Tag);
    // Freeing the MDL and the buffer brings both ledger counts back to zero.
    EXPECT_EQ(system_.Ledger(module_).Mdls, 0u);
    EXPECT_EQ(system_.Ledger(module_).BytesWithTag(Tag), 0u);
}

} // namespace
