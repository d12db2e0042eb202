// Framework objects: handles, the parent/child tree, contexts, references, delete and destroy.
//
// An object starts with one reference, its creation reference, which its parent owns: a child holds
// no reference on its parent, so a child kept alive by a reference can outlive its parent (whose
// handle then reads as gone). WdfObjectDelete runs the cleanup of the whole subtree (children
// first, then the object) and drops the creation references; the destroy callback runs, and the
// memory goes, when the last reference is dropped, on whichever thread drops it, except that a
// passive-level object's destroy waits for the passive worker when that is above PASSIVE_LEVEL.
// Deleting an object a second time is a verifier report; deleting a child whose parent is already
// on its way out is not. Handles are never reused, so a handle of a destroyed object is always
// recognised as such. docs/framework-behaviour.md says where each rule comes from.
#include "core_internal.h"

#include <algorithm>
#include <unordered_map>

namespace cvsim {
namespace {

// Handles are non-canonical addresses: a driver that dereferences one faults at once.
constexpr uintptr_t HandleBase = 0x7C00'0000'0000'0000ULL;
constexpr uintptr_t HandleStride = 16;

struct Object {
    uint64_t Id = 0;
    WDFOBJECT Handle = nullptr;
    ObjectKind Kind = ObjectKind::Other;
    PCV_DRIVER_GLOBALS Module = nullptr;
    Object* Parent = nullptr;
    std::vector<Object*> Children; // in creation order
    long References = 1;
    bool Deleted = false;      // deleted itself or with an ancestor
    bool DeleteCalled = false; // WdfObjectDelete ran on this very object
    // Passive dispose (the object's own execution level is passive, or it is a timer): cleanup and
    // destroy run at PASSIVE_LEVEL, deferred to the passive worker when they come above it.
    bool Passive = false;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP Cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY Destroy = nullptr;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextType = nullptr;
    void* Context = nullptr;
    std::unique_ptr<ObjectPayload> Payload;
};

struct Registry {
    std::mutex Mutex;
    std::unordered_map<uintptr_t, std::unique_ptr<Object>> Live;
    // Live objects per module, kept beside Live: a module's ledger is asked for after every step of
    // a long simulation, where walking every object was a twentieth of the time.
    std::unordered_map<PCV_DRIVER_GLOBALS, size_t> LiveByModule;
    uint64_t NextId = 1;
};

Registry& Objects() {
    static Registry registry;
    return registry;
}

WDFOBJECT HandleOf(uint64_t id) {
    return reinterpret_cast<WDFOBJECT>(HandleBase + id * HandleStride);
}

// Looks the handle up with the registry locked; reports and returns null when it is not live.
Object* Find(Registry& registry, WDFOBJECT handle, const char* call) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    auto it = registry.Live.find(value);
    if (it != registry.Live.end()) {
        return it->second.get();
    }
    bool wasIssued = value >= HandleBase && (value - HandleBase) % HandleStride == 0 &&
                     (value - HandleBase) / HandleStride < registry.NextId && value != HandleBase;
    if (handle == nullptr) {
        VerifierViolation(rules::InvalidParameter, call, "null handle");
    } else if (wasIssued) {
        VerifierViolation(rules::DeletedHandle, call, "handle %p belongs to a destroyed object", handle);
    } else {
        VerifierViolation(rules::UnknownHandle, call, "handle %p was never issued", handle);
    }
    return nullptr;
}

Object* FindKind(Registry& registry, WDFOBJECT handle, ObjectKind expected, const char* call) {
    Object* object = Find(registry, handle, call);
    if (object != nullptr && object->Kind != expected) {
        VerifierViolation(rules::WrongHandleKind, call, "handle %p is a %s, expected a %s", handle,
                          KindName(object->Kind), KindName(expected));
        return nullptr;
    }
    return object;
}

// Runs the destroy callback and frees the object whose last reference just went. Called with the
// registry locked; the lock is released around the driver's callback and the payload's destructor.
void Destroy(Registry& registry, std::unique_lock<std::mutex>& lock, Object* object) {
    if (object->Parent != nullptr) {
        std::erase(object->Parent->Children, object);
        object->Parent = nullptr;
    }
    // Children still referenced outlive their parent, as orphans.
    for (Object* child : object->Children) {
        child->Parent = nullptr;
    }
    object->Children.clear();
    lock.unlock();
    if (object->Destroy != nullptr) {
        WDFOBJECT handle = object->Handle;
        PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = object->Destroy;
        CallDriver(CurrentIrql(), "EvtDestroyCallback", [&] { destroy(handle); });
    }
    lock.lock();
    // Out of the registry first, so that nobody finds the object while its memory goes.
    auto node = registry.Live.extract(reinterpret_cast<uintptr_t>(object->Handle));
    if (auto counted = registry.LiveByModule.find(node.mapped()->Module);
        counted != registry.LiveByModule.end() && --counted->second == 0) {
        registry.LiveByModule.erase(counted);
    }
    lock.unlock();
    node.mapped()->Payload.reset();
    FrameworkFree(node.mapped()->Module, node.mapped()->Context);
    node = {};
    lock.lock();
}

// Drops one reference with the registry locked; destroys the object when it was the last, here or
// (a passive-dispose object above PASSIVE_LEVEL) on the passive worker.
void Release(Registry& registry, std::unique_lock<std::mutex>& lock, Object* object, const char* call) {
    if (object->References <= 0) {
        VerifierViolation(rules::ReferenceUnderflow, call, "%s %p", KindName(object->Kind), object->Handle);
        return;
    }
    if (--object->References > 0) {
        return;
    }
    if (!object->Deleted) {
        // Only a dereference without a matching reference gets here: the creation reference is
        // dropped by delete alone.
        object->References = 1;
        VerifierViolation(rules::ReferenceUnderflow, call, "%s %p released more often than referenced",
                          KindName(object->Kind), object->Handle);
        return;
    }
    if (object->Passive && CurrentIrql() > PASSIVE_LEVEL) {
        // Nobody can find the object any more by reference, but its handle stays live until the
        // worker destroys it.
        DeferToPassive([&registry, object] {
            std::unique_lock relock(registry.Mutex);
            Destroy(registry, relock, object);
        });
        return;
    }
    Destroy(registry, lock, object);
}

void CollectForDelete(Object* object, std::vector<Object*>& order) {
    for (Object* child : object->Children) {
        if (!child->Deleted) {
            CollectForDelete(child, order);
        }
    }
    object->Deleted = true;
    order.push_back(object);
}

bool IsAncestor(const Object* candidate, const Object* object) {
    for (const Object* o = object; o != nullptr; o = o->Parent) {
        if (o == candidate) {
            return true;
        }
    }
    return false;
}

} // namespace

const char* KindName(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Driver:
            return "driver";
        case ObjectKind::Device:
            return "device";
        case ObjectKind::Timer:
            return "timer";
        case ObjectKind::Circuit:
            return "circuit";
        case ObjectKind::Pin:
            return "pin";
        case ObjectKind::Stream:
            return "stream";
        case ObjectKind::DataFormat:
            return "data format";
        case ObjectKind::DataFormatList:
            return "data format list";
        case ObjectKind::ObjectBag:
            return "object bag";
        case ObjectKind::Memory:
            return "memory";
        default:
            return "object";
    }
}

WDFOBJECT CreateObject(ObjectCreateParams params) {
    const char* call = params.Call;
    const WDF_OBJECT_ATTRIBUTES* attributes = params.Attributes;
    WDFOBJECT parentHandle = params.DefaultParent;
    size_t contextSize = 0;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO contextType = nullptr;
    if (attributes != nullptr) {
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
            VerifierViolation(rules::InvalidParameter, call, "object attributes of size %u",
                              attributes->Size);
        }
        if (attributes->ParentObject != nullptr) {
            parentHandle = attributes->ParentObject;
        }
        if (attributes->ContextTypeInfo != nullptr) {
            contextType = attributes->ContextTypeInfo->UniqueType != nullptr
                              ? attributes->ContextTypeInfo->UniqueType
                              : attributes->ContextTypeInfo;
            contextSize = std::max(contextType->ContextSize, attributes->ContextSizeOverride);
        }
    }
    auto object = std::make_unique<Object>();
    object->Kind = params.Kind;
    object->Module = params.Module;
    object->Payload = std::move(params.Payload);
    object->ContextType = contextType;
    const WDF_EXECUTION_LEVEL level =
        attributes != nullptr ? attributes->ExecutionLevel : WdfExecutionLevelInheritFromParent;
    if (attributes != nullptr) {
        object->Cleanup = attributes->EvtCleanupCallback;
        object->Destroy = attributes->EvtDestroyCallback;
    }
    if (contextType != nullptr) {
        object->Context = FrameworkAllocate(params.Module, contextSize);
    }

    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    Object* parent = nullptr;
    if (parentHandle != nullptr) {
        parent = Find(registry, parentHandle, call);
        if (parent != nullptr && parent->Deleted) {
            VerifierViolation(rules::DeletedHandle, call, "parent %s %p is deleted", KindName(parent->Kind),
                              parentHandle);
        }
    }
    object->Id = registry.NextId++;
    object->Handle = HandleOf(object->Id);
    object->Parent = parent;
    // Only the object's own attributes make it passive: the framework resolves "inherit from
    // parent" for no plain object, and the subtree's deferral below covers a child deleted with a
    // passive parent.
    object->Passive = level == WdfExecutionLevelPassive || params.PassiveDispose;
    if (parent != nullptr) {
        parent->Children.push_back(object.get());
    }
    WDFOBJECT handle = object->Handle;
    ++registry.LiveByModule[object->Module];
    registry.Live.emplace(reinterpret_cast<uintptr_t>(handle), std::move(object));
    return handle;
}

void CheckObject(WDFOBJECT handle, const char* call) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    Find(registry, handle, call);
}

void CheckObject(WDFOBJECT handle, ObjectKind expected, const char* call) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    FindKind(registry, handle, expected, call);
}

bool IsObjectAlive(WDFOBJECT handle) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    return registry.Live.count(reinterpret_cast<uintptr_t>(handle)) != 0;
}

bool IsObjectDeleted(WDFOBJECT handle) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    auto it = registry.Live.find(reinterpret_cast<uintptr_t>(handle));
    return it == registry.Live.end() || it->second->Deleted;
}

ObjectKind KindOf(WDFOBJECT handle, const char* call) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    Object* object = Find(registry, handle, call);
    return object != nullptr ? object->Kind : ObjectKind::Other;
}

PCV_DRIVER_GLOBALS ModuleOf(WDFOBJECT handle, const char* call) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    Object* object = Find(registry, handle, call);
    return object != nullptr ? object->Module : nullptr;
}

WDFOBJECT ParentOf(WDFOBJECT handle, const char* call) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    Object* object = Find(registry, handle, call);
    return object != nullptr && object->Parent != nullptr ? object->Parent->Handle : nullptr;
}

std::vector<WDFOBJECT> ChildrenOf(WDFOBJECT handle, const char* call) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    std::vector<WDFOBJECT> children;
    if (Object* object = Find(registry, handle, call)) {
        for (Object* child : object->Children) {
            children.push_back(child->Handle);
        }
    }
    return children;
}

ObjectPayload* PayloadOf(WDFOBJECT handle, ObjectKind expected, const char* call) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    Object* object = FindKind(registry, handle, expected, call);
    return object != nullptr ? object->Payload.get() : nullptr;
}

void* ContextOf(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo, const char* call) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    Object* object = Find(registry, handle, call);
    if (object == nullptr || typeInfo == nullptr || object->ContextType == nullptr) {
        return nullptr;
    }
    PCWDF_OBJECT_CONTEXT_TYPE_INFO unique = typeInfo->UniqueType != nullptr ? typeInfo->UniqueType : typeInfo;
    return unique == object->ContextType ? object->Context : nullptr;
}

void SetParent(WDFOBJECT handle, WDFOBJECT newParent, const char* call) {
    Registry& registry = Objects();
    std::unique_lock lock(registry.Mutex);
    Object* object = Find(registry, handle, call);
    Object* parent = Find(registry, newParent, call);
    if (object == nullptr || parent == nullptr || object->Parent == parent) {
        return;
    }
    if (IsAncestor(object, parent) || parent->Deleted) {
        VerifierViolation(rules::InvalidParameter, call, "cannot move %s %p under %s %p",
                          KindName(object->Kind), handle, KindName(parent->Kind), newParent);
        return;
    }
    Object* oldParent = object->Parent;
    object->Parent = parent;
    parent->Children.push_back(object);
    if (oldParent != nullptr) {
        std::erase(oldParent->Children, object);
    }
}

bool IsPassiveLevelObject(WDFOBJECT handle) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    auto it = registry.Live.find(reinterpret_cast<uintptr_t>(handle));
    return it != registry.Live.end() && it->second->Passive;
}

bool TryReferenceObject(WDFOBJECT handle) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    auto it = registry.Live.find(reinterpret_cast<uintptr_t>(handle));
    if (it == registry.Live.end() || it->second->References <= 0) {
        return false;
    }
    ++it->second->References;
    return true;
}

void ReferenceObject(WDFOBJECT handle, const void* tag, long line, const char* file, const char* call) {
    (void)tag;
    (void)line;
    (void)file;
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    Object* object = Find(registry, handle, call);
    if (object == nullptr) {
        return;
    }
    if (object->References <= 0) {
        VerifierViolation(rules::DeletedHandle, call, "%s %p is being destroyed", KindName(object->Kind),
                          handle);
        return;
    }
    ++object->References;
}

void DereferenceObject(WDFOBJECT handle, const void* tag, long line, const char* file, const char* call) {
    (void)tag;
    Registry& registry = Objects();
    std::unique_lock lock(registry.Mutex);
    Object* object = Find(registry, handle, call);
    if (object == nullptr) {
        return;
    }
    if (object->References <= 1 && !object->Deleted) {
        VerifierViolation(rules::ReferenceUnderflow, call, "%s %p dereferenced at %s:%ld without a reference",
                          KindName(object->Kind), handle, file != nullptr ? file : "?", line);
        return;
    }
    Release(registry, lock, object, call);
}

namespace {

void Delete(WDFOBJECT handle, const char* call, bool byDriver) {
    Registry& registry = Objects();
    std::unique_lock lock(registry.Mutex);
    Object* object = Find(registry, handle, call);
    if (object == nullptr) {
        return;
    }
    if (byDriver) {
        if (object->DeleteCalled) {
            // The framework asserts that an object is deleted once; its free build drops the second.
            VerifierViolation(rules::ObjectDeletedTwice, call, "%s %p", KindName(object->Kind), handle);
            return;
        }
        object->DeleteCalled = true;
    }
    if (object->Deleted) {
        // On its way out with an ancestor and still referenced: the framework lets the child's own
        // delete race its parent's and drops it.
        return;
    }
    std::vector<Object*> order;
    CollectForDelete(object, order);
    const bool passiveInside = std::any_of(order.begin(), order.end(), [](Object* o) { return o->Passive; });
    lock.unlock();
    // Every object in order keeps its creation reference until the releases, so none can go away
    // while the cleanup callbacks run.
    auto cleanUpAndRelease = [&registry, order, call] {
        for (Object* o : order) {
            if (o->Payload) {
                o->Payload->OnDelete(o->Handle);
            }
            if (o->Cleanup != nullptr) {
                WDFOBJECT h = o->Handle;
                PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = o->Cleanup;
                CallDriver(CurrentIrql(), "EvtCleanupCallback", [&] { cleanup(h); });
            }
        }
        std::unique_lock relock(registry.Mutex);
        for (Object* o : order) {
            Release(registry, relock, o, call);
        }
    };
    if (passiveInside && CurrentIrql() > PASSIVE_LEVEL) {
        // A passive-level object deleted above PASSIVE_LEVEL: the framework runs the cleanup of
        // the whole subtree on its passive worker.
        DeferToPassive(cleanUpAndRelease);
        return;
    }
    cleanUpAndRelease();
}

} // namespace

void DeleteObject(WDFOBJECT handle, const char* call) {
    Delete(handle, call, /*byDriver=*/false);
}

void DeleteObjectAsDriver(WDFOBJECT handle, const char* call) {
    Delete(handle, call, /*byDriver=*/true);
}

void DeleteObjectAsSystem(WDFOBJECT handle, const char* call) {
    DeleteObject(handle, call);
}

size_t LiveObjectCount(PCV_DRIVER_GLOBALS module) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    auto counted = registry.LiveByModule.find(module);
    return counted != registry.LiveByModule.end() ? counted->second : 0;
}

std::string DescribeLiveObjects(PCV_DRIVER_GLOBALS module) {
    Registry& registry = Objects();
    std::lock_guard lock(registry.Mutex);
    std::string text;
    for (const auto& [value, object] : registry.Live) {
        if (object->Module != module) {
            continue;
        }
        if (!text.empty()) {
            text += ", ";
        }
        char line[96];
        std::snprintf(line, sizeof line, "%s %p (%ld reference(s)%s)", KindName(object->Kind), object->Handle,
                      object->References, object->Deleted ? ", deleted" : "");
        text += line;
    }
    return text;
}

} // namespace cvsim
