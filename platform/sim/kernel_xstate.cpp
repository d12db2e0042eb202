// Extended processor state: KeSaveExtendedProcessorState and KeRestoreExtendedProcessorState
// bracket kernel code that uses AVX registers. The save is a real XSAVE of the thread's SSE and AVX state
// (and the restore a real XRSTOR), so that what a driver pays for it is measured, not assumed; saves nest,
// and each restore must name the innermost save of the same thread.
#include "core_internal.h"

#include <cpuid.h>
#include <immintrin.h>

namespace cvsim {
namespace {

constexpr ULONG_PTR SaveMagic = 0x5853415645ULL; // "XSAVE"
enum SaveSlot { SlotMagic = 0, SlotMask = 1, SlotDepth = 2, SlotOwner = 3 };
constexpr int MaxNesting = 4;
constexpr unsigned long long XsaveSseAndAvx = 0x6; // XCR0 bits 1 (SSE) and 2 (AVX)

// The processor has AVX and the system has enabled its state (CPUID.1:ECX OSXSAVE and AVX, and
// XCR0 covering SSE and AVX).
bool AvxStateAvailable() {
    static const bool available = [] {
        unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) {
            return false;
        }
        unsigned int xcr0Low = 0, xcr0High = 0;
        __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
        return (xcr0Low & XsaveSseAndAvx) == XsaveSseAndAvx;
    }();
    return available;
}

// One XSAVE area per nesting level of a thread (legacy region, header and the AVX component).
struct alignas(64) SaveArea {
    unsigned char Bytes[1024];
};
thread_local SaveArea SaveAreas[MaxNesting];

uintptr_t ThreadToken() {
    return reinterpret_cast<uintptr_t>(&ThisThread());
}

} // namespace

namespace kernel {

__attribute__((target("xsave"))) NTSTATUS
KeSaveExtendedProcessorState(PCV_DRIVER_GLOBALS globals, ULONG64 mask, PXSTATE_SAVE xStateSave) {
    CheckModule(globals, "KeSaveExtendedProcessorState");
    if (CurrentIrql() > DISPATCH_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, "KeSaveExtendedProcessorState", "IRQL %u", CurrentIrql());
    }
    if (xStateSave == nullptr) {
        VerifierViolation(rules::InvalidParameter, "KeSaveExtendedProcessorState", "null save record");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail("KeSaveExtendedProcessorState", &status)) {
        return status;
    }
    ThreadState& thread = ThisThread();
    if (mask != XSTATE_MASK_AVX || !AvxStateAvailable() || thread.ExtendedStatesSaved >= MaxNesting) {
        return STATUS_NOT_SUPPORTED;
    }
    const int depth = thread.ExtendedStatesSaved;
    _xsave64(SaveAreas[depth].Bytes, XsaveSseAndAvx);
    xStateSave->Opaque[SlotMagic] = SaveMagic;
    xStateSave->Opaque[SlotMask] = mask;
    xStateSave->Opaque[SlotDepth] = static_cast<ULONG_PTR>(depth);
    xStateSave->Opaque[SlotOwner] = ThreadToken();
    thread.ExtendedStatesSaved = depth + 1;
    return STATUS_SUCCESS;
}

__attribute__((target("xsave"))) VOID KeRestoreExtendedProcessorState(PCV_DRIVER_GLOBALS globals,
                                                                      PXSTATE_SAVE xStateSave) {
    CheckModule(globals, "KeRestoreExtendedProcessorState");
    ThreadState& thread = ThisThread();
    if (xStateSave == nullptr || xStateSave->Opaque[SlotMagic] != SaveMagic ||
        xStateSave->Opaque[SlotOwner] != ThreadToken() ||
        xStateSave->Opaque[SlotDepth] + 1 != static_cast<ULONG_PTR>(thread.ExtendedStatesSaved)) {
        VerifierViolation(rules::ExtendedStateOrder, "KeRestoreExtendedProcessorState",
                          "not the innermost saved state of this thread (%d saved)",
                          thread.ExtendedStatesSaved);
        return;
    }
    thread.ExtendedStatesSaved -= 1;
    _xrstor64(SaveAreas[thread.ExtendedStatesSaved].Bytes, XsaveSseAndAvx);
    xStateSave->Opaque[SlotMagic] = 0;
}

} // namespace kernel
} // namespace cvsim
