// Planted: code that assumes ULONG is the fixed-width 32-bit type. It builds on Linux, where it
// is; on the platform ULONG is unsigned long, so the compile for Windows x64 must refuse it.
#include <ntddk.h>

ULONG CopyCount(const uint32_t* source) {
    ULONG count = 0;
    uint32_t* destination = &count;
    *destination = *source;
    return count;
}
