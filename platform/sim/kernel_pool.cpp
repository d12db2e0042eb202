// Tagged non-paged pool and MDLs, with a ledger per module. Freed blocks wait in a quarantine
// before their memory is reused, so that a second free of the same address is recognised as such
// instead of freeing somebody else's new block.
#include "core_internal.h"

#include <cstdlib>
#include <cstring>
#include <deque>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CV_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define CV_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define CV_POISON(address, size) ((void)(address), (void)(size))
#define CV_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace cvsim {
namespace {

constexpr size_t PoolAlignment = 16;
constexpr size_t QuarantineBlocks = 4096;
constexpr ULONG DefaultFrameworkTag = 0x72447846; // "FxDr"
constexpr uintptr_t PageSize = 4096;

struct Quarantine {
    std::mutex Mutex;
    // Address -> the module and tag it was freed from; oldest first in Order.
    std::map<const void*, std::pair<PCV_DRIVER_GLOBALS, PoolBlock>> Blocks;
    std::deque<const void*> Order;
};

Quarantine& Freed() {
    static Quarantine quarantine;
    return quarantine;
}

void* AllocateZeroed(size_t size) {
    size_t rounded = (std::max<size_t>(size, 1) + PoolAlignment - 1) / PoolAlignment * PoolAlignment;
    void* memory = std::aligned_alloc(PoolAlignment, rounded);
    if (memory != nullptr) {
        std::memset(memory, 0, rounded);
    }
    return memory;
}

void Retire(PCV_DRIVER_GLOBALS module, const void* address, const PoolBlock& block) {
    std::memset(const_cast<void*>(address), 0xDD, block.Size);
    CV_POISON(const_cast<void*>(address), block.Size);
    Quarantine& quarantine = Freed();
    std::lock_guard lock(quarantine.Mutex);
    quarantine.Blocks[address] = {module, block};
    quarantine.Order.push_back(address);
    while (quarantine.Order.size() > QuarantineBlocks) {
        const void* oldest = quarantine.Order.front();
        quarantine.Order.pop_front();
        auto it = quarantine.Blocks.find(oldest);
        if (it != quarantine.Blocks.end()) {
            CV_UNPOISON(const_cast<void*>(oldest), it->second.second.Size);
            quarantine.Blocks.erase(it);
        }
        std::free(const_cast<void*>(oldest));
    }
}

bool WasFreed(const void* address, PoolBlock* block) {
    Quarantine& quarantine = Freed();
    std::lock_guard lock(quarantine.Mutex);
    auto it = quarantine.Blocks.find(address);
    if (it == quarantine.Blocks.end()) {
        return false;
    }
    *block = it->second.second;
    return true;
}

// The live pool block of the module that contains [address, address + length), if any.
bool InsidePool(ModuleState& state, const void* address, size_t length) {
    auto byteAddress = reinterpret_cast<uintptr_t>(address);
    auto it = state.Pool.upper_bound(address);
    if (it == state.Pool.begin()) {
        return false;
    }
    --it;
    auto start = reinterpret_cast<uintptr_t>(it->first);
    return !it->second.Framework && byteAddress >= start && byteAddress + length <= start + it->second.Size;
}

} // namespace

std::string TagName(ULONG tag) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

size_t ModuleLedger::BytesWithTag(ULONG tag) const {
    size_t bytes = 0;
    for (const PoolAllocation& allocation : Pool) {
        bytes += allocation.Tag == tag ? allocation.Size : 0;
    }
    return bytes;
}

size_t ModuleLedger::CountWithTag(ULONG tag) const {
    size_t count = 0;
    for (const PoolAllocation& allocation : Pool) {
        count += allocation.Tag == tag ? 1 : 0;
    }
    return count;
}

void* FrameworkAllocate(PCV_DRIVER_GLOBALS module, size_t size) {
    void* memory = AllocateZeroed(size);
    if (memory == nullptr) {
        return nullptr;
    }
    ULONG tag = module->DriverPoolTag.load();
    ModuleState& state = StateOf(module);
    std::lock_guard lock(state.LedgerMutex);
    state.Pool[memory] = PoolBlock{tag != 0 ? tag : DefaultFrameworkTag, size, true, ++state.PoolSequence};
    return memory;
}

void FrameworkFree(PCV_DRIVER_GLOBALS module, void* memory) {
    if (memory == nullptr) {
        return;
    }
    ModuleState& state = StateOf(module);
    PoolBlock block;
    {
        std::lock_guard lock(state.LedgerMutex);
        auto it = state.Pool.find(memory);
        if (it == state.Pool.end()) {
            return;
        }
        block = it->second;
        state.Pool.erase(it);
    }
    Retire(module, memory, block);
}

namespace kernel {

PVOID ExAllocatePool2(PCV_DRIVER_GLOBALS globals, POOL_FLAGS flags, SIZE_T numberOfBytes, ULONG tag) {
    static constexpr const char* call = "ExAllocatePool2";
    CheckModule(globals, call);
    if (ThisThread().Irql > DISPATCH_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "IRQL %u", ThisThread().Irql);
    }
    if ((flags & POOL_FLAG_NON_PAGED) == 0 && ThisThread().Irql >= DISPATCH_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "paged pool at IRQL %u", ThisThread().Irql);
    }
    if (tag == 0) {
        VerifierViolation(rules::InvalidParameter, call, "pool tag 0");
    }
    NTSTATUS ignored;
    if (ShouldFail(call, &ignored)) {
        return nullptr;
    }
    void* memory = AllocateZeroed(numberOfBytes);
    if (memory == nullptr) {
        return nullptr;
    }
    ModuleState& state = StateOf(globals);
    std::lock_guard lock(state.LedgerMutex);
    state.Pool[memory] = PoolBlock{tag, numberOfBytes, false, ++state.PoolSequence};
    ++state.PoolAllocations;
    return memory;
}

VOID ExFreePoolWithTag(PCV_DRIVER_GLOBALS globals, PVOID p, ULONG tag) {
    static constexpr const char* call = "ExFreePoolWithTag";
    CheckModule(globals, call);
    if (ThisThread().Irql > DISPATCH_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "IRQL %u", ThisThread().Irql);
    }
    ModuleState& state = StateOf(globals);
    PoolBlock block;
    {
        std::lock_guard lock(state.LedgerMutex);
        auto it = state.Pool.find(p);
        if (it == state.Pool.end() || it->second.Framework) {
            block = PoolBlock{};
        } else {
            block = it->second;
            state.Pool.erase(it);
        }
    }
    if (block.Size == 0 && block.Tag == 0) {
        PoolBlock freed;
        if (WasFreed(p, &freed)) {
            VerifierViolation(rules::PoolDoubleFree, call, "%p (tag %s, %zu bytes)", p,
                              TagName(freed.Tag).c_str(), freed.Size);
        } else {
            VerifierViolation(rules::PoolUnknown, call, "%p (tag %s)", p, TagName(tag).c_str());
        }
        return;
    }
    if (block.Tag != tag) {
        VerifierViolation(rules::PoolWrongTag, call, "%p allocated with tag %s, freed with tag %s", p,
                          TagName(block.Tag).c_str(), TagName(tag).c_str());
    }
    Retire(globals, p, block);
}

PMDL IoAllocateMdl(PCV_DRIVER_GLOBALS globals, PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer,
                   BOOLEAN chargeQuota, PIRP irp) {
    static constexpr const char* call = "IoAllocateMdl";
    CheckModule(globals, call);
    if (ThisThread().Irql > DISPATCH_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "IRQL %u", ThisThread().Irql);
    }
    if (secondaryBuffer || chargeQuota || irp != nullptr || length == 0) {
        VerifierViolation(rules::InvalidParameter, call,
                          "length %u, secondary %u, charge quota %u, request %p: only a primary buffer "
                          "without quota or request is supported",
                          length, secondaryBuffer, chargeQuota, static_cast<void*>(irp));
    }
    NTSTATUS ignored;
    if (ShouldFail(call, &ignored)) {
        return nullptr;
    }
    auto* mdl = new MDL{};
    auto address = reinterpret_cast<uintptr_t>(virtualAddress);
    mdl->StartVa = reinterpret_cast<PVOID>(address & ~(PageSize - 1));
    mdl->ByteOffset = static_cast<ULONG>(address & (PageSize - 1));
    mdl->ByteCount = length;
    mdl->Size = static_cast<SHORT>(sizeof(MDL));
    ModuleState& state = StateOf(globals);
    std::lock_guard lock(state.LedgerMutex);
    state.Mdls.insert(mdl);
    return mdl;
}

VOID MmBuildMdlForNonPagedPool(PCV_DRIVER_GLOBALS globals, PMDL mdl) {
    static constexpr const char* call = "MmBuildMdlForNonPagedPool";
    CheckModule(globals, call);
    ModuleState& state = StateOf(globals);
    std::lock_guard lock(state.LedgerMutex);
    if (state.Mdls.count(mdl) == 0) {
        VerifierViolation(rules::MdlUnknown, call, "%p", static_cast<void*>(mdl));
        return;
    }
    PVOID buffer = MmGetMdlVirtualAddress(mdl);
    if (!InsidePool(state, buffer, mdl->ByteCount)) {
        VerifierViolation(rules::InvalidParameter, call, "%u bytes at %p are not one non-paged pool block",
                          mdl->ByteCount, buffer);
    }
    mdl->MappedSystemVa = buffer;
    mdl->MdlFlags = static_cast<SHORT>(mdl->MdlFlags | MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA);
}

VOID IoFreeMdl(PCV_DRIVER_GLOBALS globals, PMDL mdl) {
    static constexpr const char* call = "IoFreeMdl";
    CheckModule(globals, call);
    ModuleState& state = StateOf(globals);
    {
        std::lock_guard lock(state.LedgerMutex);
        if (state.Mdls.erase(mdl) == 0) {
            VerifierViolation(rules::MdlUnknown, call, "%p", static_cast<void*>(mdl));
            return;
        }
    }
    delete mdl;
}

} // namespace kernel

ModuleLedger System::Ledger(ModuleHandle module) const {
    ModuleLedger ledger;
    ModuleState& state = StateOf(module);
    {
        std::lock_guard lock(state.LedgerMutex);
        std::vector<std::pair<uint64_t, PoolAllocation>> ordered;
        for (const auto& [address, block] : state.Pool) {
            ordered.push_back({block.Sequence, PoolAllocation{block.Tag, block.Size, address}});
        }
        std::sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.first < b.first; });
        for (auto& entry : ordered) {
            ledger.Pool.push_back(entry.second);
        }
        ledger.Mdls = state.Mdls.size();
        ledger.PoolAllocations = state.PoolAllocations;
    }
    ledger.LiveObjects = LiveObjectCount(module);
    return ledger;
}

void CheckLedgerAtUnload(PCV_DRIVER_GLOBALS module) {
    ModuleState& state = StateOf(module);
    std::map<const void*, PoolBlock> pool;
    std::set<PMDL> mdls;
    {
        std::lock_guard lock(state.LedgerMutex);
        pool.swap(state.Pool);
        mdls.swap(state.Mdls);
    }
    for (const auto& [address, block] : pool) {
        if (!block.Framework) {
            VerifierViolation(rules::PoolLeak, "Unload", "module %s: tag %s, %zu bytes at %p",
                              module->ModuleName.c_str(), TagName(block.Tag).c_str(), block.Size, address);
        }
        // Framework blocks belong to objects still alive; the object report names them. Their
        // memory stays with the leaked objects.
        if (!block.Framework) {
            std::free(const_cast<void*>(address));
        }
    }
    for (PMDL mdl : mdls) {
        VerifierViolation(rules::MdlLeak, "Unload", "module %s: MDL %p for %u bytes at %p",
                          module->ModuleName.c_str(), static_cast<void*>(mdl), mdl->ByteCount,
                          MmGetMdlVirtualAddress(mdl));
        delete mdl;
    }
}

void ResetPool() {
    Quarantine& quarantine = Freed();
    std::lock_guard lock(quarantine.Mutex);
    for (const void* address : quarantine.Order) {
        auto it = quarantine.Blocks.find(address);
        if (it != quarantine.Blocks.end()) {
            CV_UNPOISON(const_cast<void*>(address), it->second.second.Size);
        }
        std::free(const_cast<void*>(address));
    }
    quarantine.Order.clear();
    quarantine.Blocks.clear();
}

} // namespace cvsim
