// Compiled with the driver's flags by CTest: builds as integer code, and must fail to build once
// CV_PROBE_USES_FLOAT brings in a floating-point expression.
#include <ntddk.h>

ULONG HalfOf(ULONG value) {
#if CV_PROBE_USES_FLOAT
    return (ULONG)((double)value * 0.5);
#else
    return value / 2;
#endif
}
