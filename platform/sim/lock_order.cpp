// The lock-order graph over spin locks and kernel mutexes, and the passive worker's queue.
//
// The graph learns from every thread: an edge A -> B means some thread took B while holding A. A
// thread that then takes A while holding B closes a cycle; two threads doing that at the same time
// deadlock, so the verifier reports the first acquisition that makes it possible, even if this run
// never deadlocks.
#include "core_internal.h"

#include <atomic>
#include <deque>
#include <unordered_map>
#include <unordered_set>

namespace cvsim {
namespace {

struct LockGraph {
    std::mutex Mutex;
    std::unordered_map<const void*, std::unordered_set<const void*>> After; // held -> taken later
};

LockGraph& Graph() {
    static LockGraph graph;
    return graph;
}

// Depth-first search from `from` for `to`. Called with the graph locked. The graph has no cycle,
// since an edge that would close one is reported instead of added.
bool Reaches(const LockGraph& graph, const void* from, const void* to) {
    std::vector<const void*> pending{from};
    std::unordered_set<const void*> seen{from};
    while (!pending.empty()) {
        const void* lock = pending.back();
        pending.pop_back();
        if (lock == to) {
            return true;
        }
        auto edges = graph.After.find(lock);
        if (edges == graph.After.end()) {
            continue;
        }
        for (const void* next : edges->second) {
            if (seen.insert(next).second) {
                pending.push_back(next);
            }
        }
    }
    return false;
}

struct PassiveQueue {
    std::mutex Mutex;
    std::deque<std::function<void()>> Work;
    // Work.size(), written under Mutex: every timer firing in virtual time asks whether there is
    // work, and there almost never is.
    std::atomic<size_t> Queued{0};
};

PassiveQueue& Passive() {
    static PassiveQueue queue;
    return queue;
}

} // namespace

void CheckLockOrder(const void* lock, const char* kind, const char* call) {
    const ThreadState& thread = ThisThread();
    if (thread.SpinLocks.empty() && thread.Mutexes.empty()) {
        return; // the engine's hot path: nothing nested, nothing to learn
    }
    const void* inverted = nullptr;
    {
        LockGraph& graph = Graph();
        std::lock_guard guard(graph.Mutex);
        // Learns that `outer` comes before `lock`; false when the graph already has it the other way.
        const auto learn = [&](const void* outer) {
            if (outer == lock) {
                return true; // a recursive mutex acquire adds no order
            }
            auto& after = graph.After[outer];
            if (after.count(lock) != 0) {
                return true;
            }
            if (Reaches(graph, lock, outer)) {
                inverted = outer;
                return false;
            }
            after.insert(lock);
            return true;
        };
        // Every held lock, spin locks first, as they were taken.
        for (const ThreadState::HeldSpinLock& spinLock : thread.SpinLocks) {
            if (!learn(spinLock.Lock)) {
                break;
            }
        }
        for (const void* mutex : thread.Mutexes) {
            if (inverted != nullptr || !learn(mutex)) {
                break;
            }
        }
    }
    if (inverted != nullptr) {
        VerifierViolation(rules::LockOrder, call,
                          "%s %p taken while holding %p, which was itself taken while %p (or a lock "
                          "after it) was held",
                          kind, lock, inverted, lock);
    }
}

void ForgetLock(const void* lock) {
    LockGraph& graph = Graph();
    std::lock_guard guard(graph.Mutex);
    graph.After.erase(lock);
    for (auto& [outer, after] : graph.After) {
        after.erase(lock);
    }
}

void ResetLockOrder() {
    LockGraph& graph = Graph();
    std::lock_guard guard(graph.Mutex);
    graph.After.clear();
}

void DeferToPassive(std::function<void()> work) {
    PassiveQueue& queue = Passive();
    std::lock_guard guard(queue.Mutex);
    queue.Work.push_back(std::move(work));
    queue.Queued.store(queue.Work.size(), std::memory_order_release);
}

void RunDeferredPassiveWork() {
    PassiveQueue& queue = Passive();
    // Work deferred by another thread a moment ago is run by the next call, as if it had come
    // just after this one.
    if (queue.Queued.load(std::memory_order_acquire) == 0) {
        return;
    }
    IrqlScope passive(PASSIVE_LEVEL);
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard guard(queue.Mutex);
            if (queue.Work.empty()) {
                return;
            }
            work = std::move(queue.Work.front());
            queue.Work.pop_front();
            queue.Queued.store(queue.Work.size(), std::memory_order_release);
        }
        work();
    }
}

} // namespace cvsim
