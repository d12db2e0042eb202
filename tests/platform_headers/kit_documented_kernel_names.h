// Kernel names the current kit's headers declare and mingw-w64 10's do not, written from the
// platform's documentation (learn.microsoft.com, Windows Driver Kit reference pages), so that the
// independent side of the declaration checks and the kit compile test have them. The staged
// ntddk.h (stage_kit_headers.sh) includes this after mingw's; never part of any driver build.
#pragma once

// ExAllocatePool2 (wdm.h, Windows 10 version 2004 and later) and its POOL_FLAGS: reference page
// "ExAllocatePool2 function (wdm.h)" and "POOL_FLAGS" (POOL_FLAG_NON_PAGED is 0x40).
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
extern "C" PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);

// The Read*NoFence family (wdm.h): reference pages "ReadNoFence", "ReadULongNoFence",
// "ReadULong64NoFence", "ReadUCharNoFence": each reads its argument once, with no barrier.
FORCEINLINE LONG ReadNoFence(LONG const volatile* Source) {
    return *Source;
}
FORCEINLINE ULONG ReadULongNoFence(ULONG const volatile* Source) {
    return *Source;
}
FORCEINLINE ULONG64 ReadULong64NoFence(ULONG64 const volatile* Source) {
    return *Source;
}
FORCEINLINE UCHAR ReadUCharNoFence(UCHAR const volatile* Source) {
    return *Source;
}

// The AVX state bit for KeSaveExtendedProcessorState (wdm.h): reference page "Using extended
// processor features in Windows drivers": XSTATE_MASK_AVX is bit XSTATE_AVX (2).
#ifndef XSTATE_MASK_AVX
#define XSTATE_MASK_AVX (1ULL << 2)
#endif

// Processor features ExIsProcessorFeaturePresent answers for (wdm.h): reference page
// "ExIsProcessorFeaturePresent function (wdm.h)". mingw-w64 10's ddk/wdm.h stops before these;
// its user-mode winnt.h gives the same numbers.
#ifndef PF_SSE4_1_INSTRUCTIONS_AVAILABLE
#define PF_SSE4_1_INSTRUCTIONS_AVAILABLE 37
#endif
#ifndef PF_AVX_INSTRUCTIONS_AVAILABLE
#define PF_AVX_INSTRUCTIONS_AVAILABLE 39
#endif
#ifndef PF_AVX2_INSTRUCTIONS_AVAILABLE
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40
#endif
