// ExIsProcessorFeaturePresent: the processor's features as CPUID reports them (and, for the
// vector ones, XGETBV that the system saves their registers), less the ones a test withholds.
#include "core_internal.h"

#include <atomic>
#include <cpuid.h>

namespace cvsim {
namespace {

constexpr unsigned int Leaf1EcxSse41 = 1u << 19;
constexpr unsigned int Leaf1EcxOsXsave = 1u << 27;
constexpr unsigned int Leaf1EcxAvx = 1u << 28;
constexpr unsigned int Leaf7EbxAvx2 = 1u << 5;
constexpr unsigned long long Xcr0SseAndAvx = 0x6;

struct HostFeatures {
    bool XsaveEnabled = false;
    bool Sse41 = false;
    bool Avx = false;
    bool Avx2 = false;
};

HostFeatures ReadHostFeatures() {
    HostFeatures host;
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return host;
    }
    host.Sse41 = (ecx & Leaf1EcxSse41) != 0;
    host.XsaveEnabled = (ecx & Leaf1EcxOsXsave) != 0;
    bool avxStateSaved = false;
    if (host.XsaveEnabled) {
        unsigned int xcr0Low = 0, xcr0High = 0;
        __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
        avxStateSaved = (xcr0Low & Xcr0SseAndAvx) == Xcr0SseAndAvx;
    }
    host.Avx = avxStateSaved && (ecx & Leaf1EcxAvx) != 0;
    unsigned int leaf7Ebx = 0;
    if (__get_cpuid_count(7, 0, &eax, &leaf7Ebx, &ecx, &edx) != 0) {
        host.Avx2 = host.Avx && (leaf7Ebx & Leaf7EbxAvx2) != 0;
    }
    return host;
}

const HostFeatures& Host() {
    static const HostFeatures host = ReadHostFeatures();
    return host;
}

// One bit per PF_ number below 64; read by driver code at any IRQL on any thread.
std::atomic<unsigned long long> Withheld{0};

unsigned long long FeatureBit(ULONG feature) {
    return feature < 64 ? 1ull << feature : 0;
}

} // namespace

void ProcessorFeatures::Withhold(ULONG feature) {
    Withheld.fetch_or(FeatureBit(feature));
}

void ProcessorFeatures::ReportAll() {
    Withheld.store(0);
}

bool ProcessorFeatures::HostHas(ULONG feature) {
    switch (feature) {
        case PF_XSAVE_ENABLED:
            return Host().XsaveEnabled;
        case PF_SSE4_1_INSTRUCTIONS_AVAILABLE:
            return Host().Sse41;
        case PF_AVX_INSTRUCTIONS_AVAILABLE:
            return Host().Avx;
        case PF_AVX2_INSTRUCTIONS_AVAILABLE:
            return Host().Avx2;
        default:
            return false; // features the simulation does not model are absent
    }
}

bool ProcessorFeatureReported(ULONG feature) {
    return (Withheld.load() & FeatureBit(feature)) == 0 && ProcessorFeatures::HostHas(feature);
}

void ResetProcessorFeatures() {
    ProcessorFeatures::ReportAll();
}

namespace kernel {

BOOLEAN ExIsProcessorFeaturePresent(PCV_DRIVER_GLOBALS globals, ULONG processorFeature) {
    CheckModule(globals, "ExIsProcessorFeaturePresent");
    return ProcessorFeatureReported(processorFeature) ? TRUE : FALSE;
}

} // namespace kernel
} // namespace cvsim
