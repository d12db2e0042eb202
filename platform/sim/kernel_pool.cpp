// Tagged non-paged pool and MDLs, with a ledger per module.
//
// Every block comes from special pool, in every build. As on the platform, one end of each block
// lies against an inaccessible guard page, chosen per run (cvsim::SpecialPool): by default the end
// (rounded up to the pool's 16-byte alignment, and the few bytes of rounding slack are filled with
// a pattern checked when the block is freed), so an overrun by a single byte is caught, at once or
// at the free; or the start, so that an underrun by a single byte faults at once, while the rest
// of the last page behind the block holds the pattern and an overrun is caught at the free. A freed block's
// pages are made inaccessible and wait in a quarantine before their address space is reused: a later touch
// faults at once (use after free, also without the address sanitizer), and a second free of the same address
// is recognised as such instead of freeing somebody else's new block. The quarantine is a ring of fixed
// size made once, so that freeing a block allocates nothing: a host that checks each unit of work for
// more allocations than frees (a fuzzer's leak check) sees a balanced count for a balanced driver.
// A mapping whose block has left the quarantine is kept, still inaccessible, for the next block of
// the same shape instead of being unmapped: a driver that allocates and frees the same buffers over
// and over (each stream does) then costs one system call per allocation rather than three. A freed
// block's pages stay with the process while the pages so kept come to no more than a budget (64 MB);
// a block made from them is zeroed by a write rather than faulted in page by page (handing pages
// back and faulting them in again cost a stream-call fuzzer several percent). Beyond the budget
// the pages go back to the system, so that a quarantine of large blocks costs address space only.
#include "core_internal.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace cvsim {
namespace {

constexpr size_t PoolAlignment = 16;
constexpr size_t QuarantineBlocks = 4096;
constexpr size_t SpareMappings = 256;
constexpr size_t DefaultKeptPagesBudget = size_t{64} << 20;
constexpr ULONG DefaultFrameworkTag = 0x72447846; // "FxDr"
constexpr uintptr_t PageSize = 4096;
constexpr uint8_t SlackPattern = 0xCB;
// Beyond any sensible request; larger ones fail as the platform's pool would.
constexpr size_t LargestBlock = size_t{1} << 40;

// Where a block of `size` bytes starting at `address` sits in its mapping: data pages then the
// guard page (guard at the end), or the guard page then data pages (guard at the start).
struct Placement {
    size_t Body;      // the block and the slack behind it that holds the pattern
    size_t DataBytes; // whole pages of data
    uint8_t* Mapping; // start of the mapping
    uint8_t* Data;    // first data page
    uint8_t* Guard;   // the guard page
    size_t MappingBytes;
};

size_t RoundedSize(size_t size) {
    return (std::max<size_t>(size, 1) + PoolAlignment - 1) / PoolAlignment * PoolAlignment;
}

size_t DataBytesFor(size_t size) {
    return (RoundedSize(size) + PageSize - 1) / PageSize * PageSize;
}

Placement PlacementOf(const void* address, size_t size, bool guardAtStart) {
    Placement placement;
    const size_t rounded = RoundedSize(size);
    placement.DataBytes = DataBytesFor(size);
    placement.MappingBytes = placement.DataBytes + PageSize;
    const auto start = reinterpret_cast<uintptr_t>(address);
    if (guardAtStart) {
        placement.Body = placement.DataBytes;
        placement.Data = reinterpret_cast<uint8_t*>(start);
        placement.Mapping = placement.Data - PageSize;
        placement.Guard = placement.Mapping;
    } else {
        placement.Body = rounded;
        placement.Mapping = reinterpret_cast<uint8_t*>(start + rounded - placement.DataBytes);
        placement.Data = placement.Mapping;
        placement.Guard = placement.Mapping + placement.DataBytes;
    }
    return placement;
}

GuardPlacement ReadRunPlacement() {
    const char* text = std::getenv("CV_SPECIAL_POOL");
    return text != nullptr && std::strcmp(text, "start") == 0 ? GuardPlacement::Start : GuardPlacement::End;
}

std::atomic<GuardPlacement>& CurrentPlacement() {
    static std::atomic<GuardPlacement> placement{SpecialPool::RunPlacement()};
    return placement;
}

// What the fault handler needs to know about each mapping, live or quarantined. Guarded by a spin
// flag rather than a mutex, because the fault handler may have to look while another thread is
// inside (it then spins for a bounded time).
struct GuardedBlock {
    const uint8_t* Start = nullptr;
    size_t Size = 0;
    ULONG Tag = 0;
    bool GuardAtStart = false;
    bool PagesKept = false; // quarantined with its pages still the process's (counted in KeptBytes)
};

// Freed blocks, oldest first from Next once the ring has gone round; an entry with no start is
// empty. Searched linearly, only by the fault handler and when an unknown address is freed.
struct QuarantineRing {
    std::vector<GuardedBlock> Blocks = std::vector<GuardedBlock>(QuarantineBlocks);
    size_t Next = 0;
};

// A mapping out of the quarantine: its data pages were made inaccessible when its block was freed
// (and handed back to the system unless PagesKept), and its guard page never became accessible, so
// once its data is zeroed it is a fresh mapping in all but the system calls. Empty entries have no
// mapping.
struct SpareMapping {
    uint8_t* Mapping = nullptr;
    size_t DataBytes = 0;
    bool GuardAtStart = false;
    bool PagesKept = false;
};

struct GuardRegistry {
    std::atomic<bool> Busy{false};
    std::map<uintptr_t, GuardedBlock> ByMapping; // mapping start -> live block
    QuarantineRing Quarantine;
    // Made once at its full size, so that keeping a mapping allocates nothing. Filled in turn from
    // NextSpare: a new spare replaces the oldest, so that shapes no longer asked for go first.
    std::vector<SpareMapping> Spares = std::vector<SpareMapping>(SpareMappings);
    size_t NextSpare = 0;
    // Data bytes of quarantined blocks and spares whose pages were kept, and their limit.
    size_t KeptBytes = 0;
    size_t KeptBudget = DefaultKeptPagesBudget;
    struct sigaction Previous {};
};

GuardRegistry& Guards() {
    static GuardRegistry registry;
    return registry;
}

class GuardLock {
public:
    GuardLock() {
        while (Guards().Busy.exchange(true, std::memory_order_acquire)) {
        }
    }
    ~GuardLock() { Guards().Busy.store(false, std::memory_order_release); }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;
};

void WriteAll(const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0) {
            return;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// A fault on a guard page or in a quarantined block is the driver's: name the rule and abort, as
// the platform stops the machine. Any other fault goes on to whoever handled it before.
void OnFault(int signal, siginfo_t* info, void* context) {
    GuardRegistry& registry = Guards();
    auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    bool locked = false;
    for (int attempt = 0; attempt < 1'000'000 && !locked; ++attempt) {
        locked = !registry.Busy.exchange(true, std::memory_order_acquire);
    }
    const char* rule = nullptr;
    GuardedBlock block;
    // Signed: an underrun lands before the block.
    long long offset = 0;
    if (locked) {
        const auto contains = [address](const GuardedBlock& candidate, Placement* placement) {
            *placement = PlacementOf(candidate.Start, candidate.Size, candidate.GuardAtStart);
            const auto mapping = reinterpret_cast<uintptr_t>(placement->Mapping);
            return candidate.Start != nullptr && address >= mapping &&
                   address < mapping + placement->MappingBytes;
        };
        Placement placement{};
        auto it = registry.ByMapping.upper_bound(address);
        if (it != registry.ByMapping.begin() && contains(std::prev(it)->second, &placement)) {
            block = std::prev(it)->second;
            const auto guard = reinterpret_cast<uintptr_t>(placement.Guard);
            if (address >= guard && address < guard + PageSize) {
                rule = block.GuardAtStart ? rules::PoolUnderrun : rules::PoolOverrun;
            }
        } else {
            for (const GuardedBlock& freed : registry.Quarantine.Blocks) {
                if (contains(freed, &placement)) {
                    block = freed;
                    rule = rules::PoolUseAfterFree;
                    break;
                }
            }
        }
        offset = static_cast<long long>(address) -
                 static_cast<long long>(reinterpret_cast<uintptr_t>(block.Start));
        registry.Busy.store(false, std::memory_order_release);
    }
    if (rule != nullptr) {
        char line[256];
        int length = std::snprintf(
            line, sizeof line,
            "CV VERIFIER: %s: memory access: %p is byte %lld of a %zu-byte block "
            "(tag %c%c%c%c)\n",
            rule, info->si_addr, offset, block.Size, static_cast<char>(block.Tag & 0xFF),
            static_cast<char>((block.Tag >> 8) & 0xFF), static_cast<char>((block.Tag >> 16) & 0xFF),
            static_cast<char>((block.Tag >> 24) & 0xFF));
        WriteAll(line, static_cast<size_t>(std::max(length, 0)));
        std::abort();
    }
    const struct sigaction& previous = registry.Previous;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    // Nobody else wanted it: fault again with the default action.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
}

void InstallFaultHandler() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, &Guards().Previous);
    });
}

// A kept mapping with `dataBytes` of data pages guarded on the given side, taken out of the spares;
// an empty one if there is none.
SpareMapping TakeSpare(size_t dataBytes, bool guardAtStart) {
    GuardLock lock;
    GuardRegistry& registry = Guards();
    for (SpareMapping& spare : registry.Spares) {
        if (spare.Mapping != nullptr && spare.DataBytes == dataBytes && spare.GuardAtStart == guardAtStart) {
            registry.KeptBytes -= spare.PagesKept ? spare.DataBytes : 0;
            return std::exchange(spare, SpareMapping{});
        }
    }
    return SpareMapping{};
}

// Gives a kept mapping back to the system.
void UnmapSpare(const SpareMapping& spare) {
    munmap(spare.Mapping, spare.DataBytes + PageSize);
}

// A fresh mapping of `dataBytes` data pages and the guard page on the given side.
uint8_t* MapGuarded(size_t dataBytes, bool guardAtStart) {
    void* mapping =
        mmap(nullptr, dataBytes + PageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        return nullptr;
    }
    auto* base = static_cast<uint8_t*>(mapping);
    if (mprotect(guardAtStart ? base : base + dataBytes, PageSize, PROT_NONE) != 0) {
        munmap(mapping, dataBytes + PageSize);
        return nullptr;
    }
    return base;
}

// A zeroed block in its own mapping, guarded at the end the run chose; *guardAtStart says which.
void* AllocateZeroed(size_t size, ULONG tag, bool* guardAtStart) {
    if (size > LargestBlock) {
        return nullptr;
    }
    InstallFaultHandler();
    const bool atStart = CurrentPlacement().load() == GuardPlacement::Start;
    const size_t dataBytes = DataBytesFor(size);
    const SpareMapping spare = TakeSpare(dataBytes, atStart);
    uint8_t* base = spare.Mapping;
    if (base != nullptr &&
        mprotect(atStart ? base + PageSize : base, dataBytes, PROT_READ | PROT_WRITE) != 0) {
        UnmapSpare(spare);
        base = nullptr;
    }
    const bool fresh = base == nullptr;
    if (fresh) {
        base = MapGuarded(dataBytes, atStart);
    }
    if (base == nullptr) {
        return nullptr;
    }
    uint8_t* start = atStart ? base + PageSize : base + dataBytes - RoundedSize(size);
    // Pages handed back at the free read as zeros once accessible again; kept ones still hold the
    // freed block's bytes, and the block is cleared (the bytes in front of a block guarded at its
    // end belong to no block and stay as they were).
    if (!fresh && spare.PagesKept) {
        std::memset(start, 0, size);
    }
    Placement placement = PlacementOf(start, size, atStart);
    std::memset(start + size, SlackPattern, placement.Body - size);
    *guardAtStart = atStart;
    GuardLock lock;
    Guards().ByMapping[reinterpret_cast<uintptr_t>(base)] = GuardedBlock{start, size, tag, atStart};
    return start;
}

// Gives the address space back for good (the block left the quarantine, or was leaked).
void Unmap(const void* address, size_t size, bool guardAtStart) {
    Placement placement = PlacementOf(address, size, guardAtStart);
    munmap(placement.Mapping, placement.MappingBytes);
}

// A leaked live block: forgotten by the fault handler, then unmapped.
void UnmapLive(const void* address, const PoolBlock& block) {
    {
        GuardLock lock;
        Guards().ByMapping.erase(
            reinterpret_cast<uintptr_t>(PlacementOf(address, block.Size, block.GuardAtStart).Mapping));
    }
    Unmap(address, block.Size, block.GuardAtStart);
}

// The slack behind the block still holds its pattern, or the driver wrote past the end.
void CheckSlack(const void* address, const PoolBlock& block, const char* call) {
    Placement placement = PlacementOf(address, block.Size, block.GuardAtStart);
    const auto* bytes = static_cast<const uint8_t*>(address);
    for (size_t i = block.Size; i < placement.Body; ++i) {
        if (bytes[i] != SlackPattern) {
            VerifierViolation(rules::PoolOverrun, call, "%p (tag %s, %zu bytes) written at byte %zu", address,
                              TagName(block.Tag).c_str(), block.Size, i);
            return;
        }
    }
}

// A block that left the quarantine: its mapping becomes a spare, and the oldest spare goes back to
// the system when there is no room.
void KeepOrUnmap(const GuardedBlock& block) {
    const Placement placement = PlacementOf(block.Start, block.Size, block.GuardAtStart);
    SpareMapping evicted;
    {
        GuardLock lock;
        GuardRegistry& registry = Guards();
        evicted = std::exchange(
            registry.Spares[registry.NextSpare],
            SpareMapping{placement.Mapping, placement.DataBytes, block.GuardAtStart, block.PagesKept});
        registry.NextSpare = (registry.NextSpare + 1) % registry.Spares.size();
        registry.KeptBytes -= evicted.PagesKept ? evicted.DataBytes : 0;
    }
    if (evicted.Mapping != nullptr) {
        UnmapSpare(evicted);
    }
}

// Whether a freed block of `dataBytes` may keep its pages; counted as kept if so.
bool KeepPages(size_t dataBytes) {
    GuardLock lock;
    GuardRegistry& registry = Guards();
    if (registry.KeptBytes + dataBytes > registry.KeptBudget) {
        return false;
    }
    registry.KeptBytes += dataBytes;
    return true;
}

void Retire(const void* address, const PoolBlock& block, const char* call) {
    CheckSlack(address, block, call);
    Placement placement = PlacementOf(address, block.Size, block.GuardAtStart);
    // The addresses stay reserved and inaccessible; the pages go back to the system unless the
    // budget keeps them.
    const bool pagesKept = KeepPages(placement.DataBytes);
    if (!pagesKept) {
        madvise(placement.Data, placement.DataBytes, MADV_DONTNEED);
    }
    mprotect(placement.Data, placement.DataBytes, PROT_NONE);
    GuardedBlock oldest;
    {
        GuardLock lock;
        GuardRegistry& registry = Guards();
        auto it = registry.ByMapping.find(reinterpret_cast<uintptr_t>(placement.Mapping));
        GuardedBlock freed = it != registry.ByMapping.end()
                                 ? it->second
                                 : GuardedBlock{static_cast<const uint8_t*>(address), block.Size, block.Tag,
                                                block.GuardAtStart};
        freed.PagesKept = pagesKept;
        if (it != registry.ByMapping.end()) {
            registry.ByMapping.erase(it);
        }
        QuarantineRing& ring = registry.Quarantine;
        oldest = std::exchange(ring.Blocks[ring.Next], freed);
        ring.Next = (ring.Next + 1) % ring.Blocks.size();
    }
    if (oldest.Start != nullptr) {
        KeepOrUnmap(oldest);
    }
}

bool WasFreed(const void* address, PoolBlock* block) {
    GuardLock lock;
    for (const GuardedBlock& freed : Guards().Quarantine.Blocks) {
        if (freed.Start != nullptr && freed.Start == address) {
            *block = PoolBlock{freed.Tag, freed.Size, false, 0, freed.GuardAtStart};
            return true;
        }
    }
    return false;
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

GuardPlacement SpecialPool::RunPlacement() {
    static const GuardPlacement placement = ReadRunPlacement();
    return placement;
}

void SpecialPool::SetPlacement(GuardPlacement placement) {
    CurrentPlacement() = placement;
}

GuardPlacement SpecialPool::Placement() {
    return CurrentPlacement().load();
}

void SpecialPool::SetKeptPagesBudget(size_t bytes) {
    GuardLock lock;
    Guards().KeptBudget = bytes;
}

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
    ULONG tag = module->DriverPoolTag.load();
    tag = tag != 0 ? tag : DefaultFrameworkTag;
    bool guardAtStart = false;
    void* memory = AllocateZeroed(size, tag, &guardAtStart);
    if (memory == nullptr) {
        return nullptr;
    }
    ModuleState& state = StateOf(module);
    std::lock_guard lock(state.LedgerMutex);
    state.Pool[memory] = PoolBlock{tag, size, true, ++state.PoolSequence, guardAtStart};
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
    Retire(memory, block, "object context freed");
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
    bool guardAtStart = false;
    void* memory = AllocateZeroed(numberOfBytes, tag, &guardAtStart);
    if (memory == nullptr) {
        return nullptr;
    }
    ModuleState& state = StateOf(globals);
    std::lock_guard lock(state.LedgerMutex);
    state.Pool[memory] = PoolBlock{tag, numberOfBytes, false, ++state.PoolSequence, guardAtStart};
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
    Retire(p, block, call);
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
        ledger.Pool.reserve(state.Pool.size());
        for (const auto& [address, block] : state.Pool) {
            ledger.Pool.push_back(PoolAllocation{block.Tag, block.Size, address, block.Sequence});
        }
        std::sort(ledger.Pool.begin(), ledger.Pool.end(),
                  [](const PoolAllocation& a, const PoolAllocation& b) { return a.Sequence < b.Sequence; });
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
            CheckSlack(address, block, "Unload");
            UnmapLive(address, block);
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
    std::vector<GuardedBlock> unmapped;
    std::vector<SpareMapping> spares;
    {
        GuardLock lock;
        QuarantineRing& ring = Guards().Quarantine;
        for (GuardedBlock& freed : ring.Blocks) {
            if (freed.Start != nullptr) {
                unmapped.push_back(std::exchange(freed, GuardedBlock{}));
            }
        }
        ring.Next = 0;
        for (SpareMapping& spare : Guards().Spares) {
            if (spare.Mapping != nullptr) {
                spares.push_back(std::exchange(spare, SpareMapping{}));
            }
        }
        Guards().NextSpare = 0;
        Guards().KeptBytes = 0;
        Guards().KeptBudget = DefaultKeptPagesBudget;
    }
    for (const GuardedBlock& freed : unmapped) {
        Unmap(freed.Start, freed.Size, freed.GuardAtStart);
    }
    for (const SpareMapping& spare : spares) {
        UnmapSpare(spare);
    }
}

} // namespace cvsim
