// The compiler intrinsics the platform's compiler declares in <intrin.h> and driver code may use.
// Built for Windows, the compiler's own header is the one wanted; on this machine's GCC and clang
// the names are provided here on top of the compilers' <cpuid.h>.
#pragma once

#if defined(_MSC_VER)
// The platform's kit puts its own <intrin.h> in place of this file. Checked here with clang in
// Microsoft mode, this file stands in front of the compiler's, which it forwards to.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-include-next"
#include_next <intrin.h>
#pragma clang diagnostic pop
#else
#include_next <intrin.h>
#endif
#else
#include <cpuid.h>

// Leaf and subleaf of CPUID into CpuInfo: EAX, EBX, ECX, EDX. Some versions of <cpuid.h> define
// this very name and some do not, so ours goes under its own name and the macro points at it.
static inline void CvCpuidex(int CpuInfo[4], int Leaf, int Subleaf) {
    unsigned int eax, ebx, ecx, edx;
    __cpuid_count(static_cast<unsigned int>(Leaf), static_cast<unsigned int>(Subleaf), eax, ebx, ecx, edx);
    CpuInfo[0] = static_cast<int>(eax);
    CpuInfo[1] = static_cast<int>(ebx);
    CpuInfo[2] = static_cast<int>(ecx);
    CpuInfo[3] = static_cast<int>(edx);
}
#define __cpuidex CvCpuidex
#endif
