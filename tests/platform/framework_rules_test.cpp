// The framework's behaviours that the driver relies on, each as its own source shows it
// (docs/framework-behaviour.md names the routine behind each test). These are driven through the
// driver-side calls (WdfTimerCreate, WdfObjectDelete, ...) of a loaded module.
#include "cvsim/system.h"
#include "sim_core.h"

#include "builds/build_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

extern "C" CV_MODULE_ENTRY CvModuleEntry;

namespace {

struct LEVEL_PROBE {
    int Name;
    KIRQL CallbackIrql;
    KIRQL CleanupIrql;
    KIRQL DestroyIrql;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(LEVEL_PROBE, Probe)

std::vector<std::string> g_events;

VOID NoteCallback(WDFTIMER timer) {
    Probe(timer)->CallbackIrql = KeGetCurrentIrql();
}
VOID NoteCleanup(WDFOBJECT object) {
    Probe(object)->CleanupIrql = KeGetCurrentIrql();
    g_events.push_back("cleanup " + std::to_string(Probe(object)->Name));
}
VOID NoteDestroy(WDFOBJECT object) {
    Probe(object)->DestroyIrql = KeGetCurrentIrql();
    g_events.push_back("destroy " + std::to_string(Probe(object)->Name));
}

constexpr KIRQL NotYet = 0xFF;

class FrameworkRules : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        ASSERT_EQ(system_.Load(&CvModuleEntry, {}, &module_), STATUS_SUCCESS);
        ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
    }

    // A timer is the one framework object a driver creates directly; it stands for any object.
    WDFTIMER MakeTimer(int name, WDFOBJECT parent,
                       WDF_EXECUTION_LEVEL level = WdfExecutionLevelInheritFromParent) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, NoteCallback);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, LEVEL_PROBE);
        attributes.ParentObject = parent != nullptr ? parent : system_.Device(module_);
        attributes.ExecutionLevel = level;
        attributes.EvtCleanupCallback = NoteCleanup;
        attributes.EvtDestroyCallback = NoteDestroy;
        WDFTIMER timer = nullptr;
        EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
        *Probe(timer) = LEVEL_PROBE{name, NotYet, NotYet, NotYet};
        return timer;
    }

    cvsim::VerifierRecorder recorder_;
    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
};

// Cleanup runs children first (in creation order), then the parent; the parent's destroy does not
// wait for a child that someone still references.
TEST_F(FrameworkRules, CleanupIsChildrenFirstAndAReferencedChildOutlivesItsParent) {
    WDFTIMER parent = MakeTimer(1, nullptr);
    WDFTIMER first = MakeTimer(2, parent);
    WDFTIMER second = MakeTimer(3, parent);
    WdfObjectReference(second);
    WdfObjectDelete(parent);
    EXPECT_EQ(g_events,
              (std::vector<std::string>{"cleanup 2", "cleanup 3", "cleanup 1", "destroy 2", "destroy 1"}));
    EXPECT_FALSE(cvsim::IsObjectAlive(parent));
    EXPECT_FALSE(cvsim::IsObjectAlive(first));
    EXPECT_TRUE(cvsim::IsObjectAlive(second));
    WdfObjectDereference(second);
    EXPECT_EQ(g_events.back(), "destroy 3");
    EXPECT_TRUE(recorder_.Reports().empty());
}

// A second WdfObjectDelete of one object is the driver's error (the framework asserts); deleting a
// child after its parent's delete is not.
TEST_F(FrameworkRules, SecondDeleteIsReportedButAChildAfterItsParentIsNot) {
    WDFTIMER parent = MakeTimer(1, nullptr);
    WDFTIMER child = MakeTimer(2, parent);
    WdfObjectReference(parent);
    WdfObjectReference(child);
    WdfObjectDelete(parent);
    WdfObjectDelete(child);
    EXPECT_TRUE(recorder_.Reports().empty());
    WdfObjectDelete(parent);
    ASSERT_EQ(recorder_.Reports().size(), 1u);
    EXPECT_EQ(recorder_.Reports()[0].Rule, cvsim::rules::ObjectDeletedTwice);
    EXPECT_EQ(recorder_.Reports()[0].Call, "WdfObjectDelete");
    WdfObjectDereference(child);
    WdfObjectDereference(parent);
}

// Execution level: only a timer's own level makes its callback passive; every timer is disposed at
// PASSIVE_LEVEL (its delete waits for its callback), so a delete at DISPATCH_LEVEL defers its
// cleanup; and a passive-level object whose last reference goes at DISPATCH_LEVEL is destroyed on
// the passive worker.
TEST_F(FrameworkRules, ExecutionLevelDefersCleanupAndDestroyToPassive) {
    WDFTIMER passiveParent = MakeTimer(1, nullptr, WdfExecutionLevelPassive);
    WDFTIMER inheriting = MakeTimer(2, passiveParent);
    WdfTimerStart(passiveParent, -10000);
    WdfTimerStart(inheriting, -10000);
    cvsim::Clock::AdvanceMs(1);
    EXPECT_EQ(Probe(passiveParent)->CallbackIrql, PASSIVE_LEVEL);
    EXPECT_EQ(Probe(inheriting)->CallbackIrql, DISPATCH_LEVEL);

    WDFTIMER dispatch = MakeTimer(3, nullptr, WdfExecutionLevelDispatch);
    WdfObjectReference(dispatch);
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] { WdfObjectDelete(dispatch); });
    EXPECT_EQ(Probe(dispatch)->CleanupIrql, NotYet);
    cvsim::Clock::Advance(0);
    EXPECT_EQ(Probe(dispatch)->CleanupIrql, PASSIVE_LEVEL);
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] { WdfObjectDereference(dispatch); });
    EXPECT_TRUE(cvsim::IsObjectAlive(dispatch));
    EXPECT_EQ(g_events.back(), "cleanup 3");
    cvsim::Clock::Advance(0);
    EXPECT_EQ(g_events.back(), "destroy 3");

    WdfObjectReference(passiveParent);
    WdfObjectDelete(passiveParent);
    cvsim::RunAtIrql(DISPATCH_LEVEL, [&] { WdfObjectDereference(passiveParent); });
    EXPECT_TRUE(cvsim::IsObjectAlive(passiveParent));
    cvsim::Clock::Advance(0);
    EXPECT_FALSE(cvsim::IsObjectAlive(passiveParent));
    EXPECT_FALSE(cvsim::IsObjectAlive(inheriting)); // gone with its parent
    EXPECT_TRUE(recorder_.Reports().empty());
}

// WdfTimerCreate refuses what the framework refuses, with its statuses.
TEST_F(FrameworkRules, TimerCreateRefusesWhatTheFrameworkRefuses) {
    struct Case {
        const char* Name;
        ULONG Period;
        ULONG TolerableDelay;
        BOOLEAN HighResolution;
        WDF_EXECUTION_LEVEL Level;
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"high resolution with a tolerable delay", 0, 1, TRUE, WdfExecutionLevelDispatch,
         STATUS_INVALID_PARAMETER},
        {"periodic at passive level", 5, 0, FALSE, WdfExecutionLevelPassive, STATUS_NOT_SUPPORTED},
        {"one-shot high resolution", 0, 0, TRUE, WdfExecutionLevelDispatch, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, NoteCallback);
        config.Period = c.Period;
        config.TolerableDelay = c.TolerableDelay;
        config.UseHighResolutionTimer = c.HighResolution;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = system_.Device(module_);
        attributes.ExecutionLevel = c.Level;
        WDFTIMER timer = nullptr;
        EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), c.Expected) << c.Name;
        EXPECT_EQ(timer != nullptr, NT_SUCCESS(c.Expected)) << c.Name;
    }
    EXPECT_TRUE(recorder_.Reports().empty());
}

// Two stops with wait on one timer at once are the driver's error (the framework's verifier breaks
// on them).
std::atomic<bool> g_release{false};
std::atomic<bool> g_inCallback{false};
VOID BlockUntilReleased(WDFTIMER) {
    g_inCallback = true;
    while (!g_release.load()) {
        std::this_thread::yield();
    }
}

TEST_F(FrameworkRules, ConcurrentStopsWithWaitAreReported) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, BlockUntilReleased);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = system_.Device(module_);
    WDFTIMER timer = nullptr;
    ASSERT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
    g_release = false;
    g_inCallback = false;
    WdfTimerStart(timer, -10000);
    std::thread firing([] { cvsim::Clock::AdvanceMs(1); });
    while (!g_inCallback.load()) {
        std::this_thread::yield();
    }
    // Neither stop can end while the callback is blocked, so whichever comes second finds the
    // first still waiting.
    std::thread stoppers[2];
    for (std::thread& stopper : stoppers) {
        stopper = std::thread([timer] { WdfTimerStop(timer, TRUE); });
    }
    while (!recorder_.Saw(cvsim::rules::TimerStopConcurrent)) {
        std::this_thread::yield();
    }
    g_release = true;
    for (std::thread& stopper : stoppers) {
        stopper.join();
    }
    firing.join();
    ASSERT_EQ(recorder_.Reports().size(), 1u);
    EXPECT_EQ(recorder_.Reports()[0].Call, "WdfTimerStop");
}

} // namespace
