// Framework objects: cleanup and destroy order, references that outlive a delete, the thread that
// destroys, contexts charged to the module's ledger, dead handles.
#include "sim_core.h"

#include "cvsim/system.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

extern "C" CV_MODULE_ENTRY CvModuleEntry;

namespace {

// Name tags each object in the callback events; Padding is never written by the tests, so its 60
// bytes show whether a new context starts zero-filled, and the whole struct is 64 bytes.
struct TEST_CONTEXT {
    int Name;
    uint8_t Padding[60];
};
const WDF_OBJECT_CONTEXT_TYPE_INFO TestContextType = {sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), "TEST_CONTEXT",
                                                      sizeof(TEST_CONTEXT), &TestContextType, nullptr};

// Every Cleanup and Destroy appends here in call order; SetUp clears it, so each test sees only
// its own objects' events.
std::vector<std::string> g_events;
// Every Destroy overwrites this and the IRQL below, so after a run they describe the last object
// destroyed.
std::thread::id g_destroyThread;
KIRQL g_destroyIrql = 0xFF;

TEST_CONTEXT* ContextOfObject(WDFOBJECT object) {
    return static_cast<TEST_CONTEXT*>(cvsim::ContextOf(object, &TestContextType, "test"));
}
// Reads the context, so the context must still be readable when cleanup runs.
VOID Cleanup(WDFOBJECT object) {
    g_events.push_back("cleanup " + std::to_string(ContextOfObject(object)->Name));
}
// Destroy also reads the context, so the framework must free it only after this callback returns.
VOID Destroy(WDFOBJECT object) {
    g_events.push_back("destroy " + std::to_string(ContextOfObject(object)->Name));
    g_destroyThread = std::this_thread::get_id();
    g_destroyIrql = cvsim::CurrentIrql();
}

class Objects : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        ASSERT_EQ(system_.Load(&CvModuleEntry, {}, &module_), STATUS_SUCCESS);
        ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
    }

    // An object with a TEST_CONTEXT named name, under parent (the device when null).
    WDFOBJECT Make(int name, WDFOBJECT parent = nullptr) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ContextTypeInfo = &TestContextType;
        attributes.EvtCleanupCallback = Cleanup;
        attributes.EvtDestroyCallback = Destroy;
        // Objects made without a parent hang under the device, so they are still alive if a test
        // never deletes them.
        attributes.ParentObject = parent != nullptr ? parent : system_.Device(module_);
        WDFOBJECT object = cvsim::CreateObject(cvsim::ObjectCreateParams{
            module_, cvsim::ObjectKind::Other, &attributes, nullptr, nullptr, "test"});
        // Set after creation: until here the context holds the zero-filled bytes the framework
        // allocated.
        ContextOfObject(object)->Name = name;
        return object;
    }

    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
};

TEST_F(Objects, DeleteCleansUpChildrenBeforeParentsAndDestroysInTheSameOrder) {
    WDFOBJECT root = Make(1);
    WDFOBJECT child = Make(2, root);
    // Builds the tree 1{2{3},4}; the expected order below is depth-first, with each child's
    // subtree before its parent and siblings in creation order: 3, 2, 4, 1.
    Make(3, child);
    Make(4, root);
    EXPECT_EQ(cvsim::ChildrenOf(root, "test").size(), 2u);
    EXPECT_EQ(cvsim::ParentOf(child, "test"), root);

    cvsim::DeleteObject(root, "test");
    EXPECT_EQ(g_events, (std::vector<std::string>{"cleanup 3", "cleanup 2", "cleanup 4", "cleanup 1",
                                                  "destroy 3", "destroy 2", "destroy 4", "destroy 1"}));
    EXPECT_FALSE(cvsim::IsObjectAlive(root));
    EXPECT_FALSE(cvsim::IsObjectAlive(child));
}

// A child holds no reference on its parent (the parent owns the child's creation reference), so
// a referenced child outlives its parent: the parent is destroyed at once, the child at its last
// dereference, with its context readable until then.
TEST_F(Objects, AReferencedChildOutlivesItsParent) {
    WDFOBJECT parent = Make(1);
    WDFOBJECT object = Make(2, parent);
    // This extra reference is what lets the child survive the parent's delete; without it "destroy
    // 2" would follow "destroy 1" at once.
    cvsim::ReferenceObject(object, nullptr, __LINE__, __FILE__, "test");
    TEST_CONTEXT* context = ContextOfObject(object);

    cvsim::DeleteObject(parent, "test");
    // The child gets its cleanup with the parent's subtree but no destroy, because the reference
    // is still held.
    EXPECT_EQ(g_events, (std::vector<std::string>{"cleanup 2", "cleanup 1", "destroy 1"}));
    {
        cvsim::VerifierRecorder recorder;
        cvsim::DeleteObjectAsDriver(object, "test"); // its own delete races its parent's: dropped
        EXPECT_TRUE(recorder.Reports().empty());
    }
    // Still three events: the driver's own delete added neither a cleanup nor a destroy.
    EXPECT_EQ(g_events.size(), 3u);
    EXPECT_TRUE(cvsim::IsObjectAlive(object));
    EXPECT_FALSE(cvsim::IsObjectAlive(parent));
    EXPECT_EQ(cvsim::ParentOf(object, "test"), nullptr);
    EXPECT_EQ(ContextOfObject(object), context);
    EXPECT_EQ(context->Name, 2);

    // Dropping the last reference is what finally runs "destroy 2".
    cvsim::DereferenceObject(object, nullptr, __LINE__, __FILE__, "test");
    EXPECT_EQ(g_events, (std::vector<std::string>{"cleanup 2", "cleanup 1", "destroy 1", "destroy 2"}));
    EXPECT_FALSE(cvsim::IsObjectAlive(object));
}

// The framework asserts when one object is deleted twice; a child's own delete after its parent's
// is allowed.
TEST_F(Objects, ASecondDeleteOfTheSameObjectIsReported) {
    WDFOBJECT object = Make(1);
    // Held so that the handle stays live after the first delete; otherwise the second delete would
    // see a dead handle, not a repeated delete.
    cvsim::ReferenceObject(object, nullptr, __LINE__, __FILE__, "test");
    cvsim::VerifierRecorder recorder;
    cvsim::DeleteObjectAsDriver(object, "WdfObjectDelete");
    EXPECT_TRUE(recorder.Reports().empty());
    cvsim::DeleteObjectAsDriver(object, "WdfObjectDelete");
    ASSERT_EQ(recorder.Reports().size(), 1u);
    EXPECT_EQ(recorder.Reports()[0].Rule, cvsim::rules::ObjectDeletedTwice);
    EXPECT_EQ(recorder.Reports()[0].Call, "WdfObjectDelete");
    EXPECT_EQ(g_events, (std::vector<std::string>{"cleanup 1"})); // the second delete did nothing
    cvsim::DereferenceObject(object, nullptr, __LINE__, __FILE__, "test");
    EXPECT_EQ(g_events, (std::vector<std::string>{"cleanup 1", "destroy 1"}));
}

TEST_F(Objects, DestroyRunsOnTheThreadThatDropsTheLastReferenceAtItsIrql) {
    WDFOBJECT object = Make(7);
    // With this reference held, the delete on the test thread runs only cleanup and leaves destroy
    // to the dereference on the other thread.
    cvsim::ReferenceObject(object, nullptr, __LINE__, __FILE__, "test");
    cvsim::DeleteObject(object, "test");
    std::thread::id dropper;
    std::thread([&] {
        dropper = std::this_thread::get_id();
        cvsim::RunAtIrql(DISPATCH_LEVEL,
                         [&] { cvsim::DereferenceObject(object, nullptr, __LINE__, __FILE__, "test"); });
    }).join();
    EXPECT_EQ(g_destroyThread, dropper);
    EXPECT_EQ(g_destroyIrql, DISPATCH_LEVEL);
}

TEST_F(Objects, ContextsAreZeroFilledAndChargedUnderTheDriverPoolTag) {
    const ULONG driverTag = module_->DriverPoolTag.load();
    // A baseline, because the device and other objects may already have bytes charged under the
    // same tag.
    const size_t before = system_.Ledger(module_).BytesWithTag(driverTag);
    WDFOBJECT object = Make(0);
    TEST_CONTEXT* context = ContextOfObject(object);
    // Only Padding is checked, since Make has already written Name.
    for (uint8_t byte : context->Padding) {
        ASSERT_EQ(byte, 0);
    }
    // The charge is exactly the 64-byte context, with nothing added for the object itself under
    // this tag.
    EXPECT_EQ(system_.Ledger(module_).BytesWithTag(driverTag), before + sizeof(TEST_CONTEXT));
    cvsim::DeleteObject(object, "test");
    // No reference is held, so the delete returns the context's bytes at once.
    EXPECT_EQ(system_.Ledger(module_).BytesWithTag(driverTag), before);
}

TEST_F(Objects, DeadAndForeignHandlesAreReported) {
    // Created before the calls, so each report is collected here for the checks below.
    cvsim::VerifierRecorder recorder;
    WDFOBJECT object = Make(1);
    cvsim::DeleteObject(object, "test");
    cvsim::CheckObject(object, "AfterDestroy");
    // An address that no object was ever created at.
    cvsim::CheckObject(reinterpret_cast<WDFOBJECT>(uintptr_t{0x1234560}), "Forged");
    // A live handle checked as the wrong kind: the device is not a timer.
    cvsim::CheckObject(system_.Device(module_), cvsim::ObjectKind::Timer, "WrongKind");
    auto reports = recorder.Reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].Rule, cvsim::rules::DeletedHandle);
    EXPECT_EQ(reports[0].Call, "AfterDestroy");
    EXPECT_EQ(reports[1].Rule, cvsim::rules::UnknownHandle);
    EXPECT_EQ(reports[2].Rule, cvsim::rules::WrongHandleKind);
}

} // namespace
