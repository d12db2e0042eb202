// The converters run here outside any loaded driver module: the benchmark binds only the kernel
// routines (for the AVX state) into these import tables; the framework tables stay empty.
#include <acx.h>

extern "C" {
PCV_DRIVER_GLOBALS CvDriverGlobals CV_MODULE_LOCAL = nullptr;
const CV_KERNEL_FUNCTIONS* CvKernelFunctions CV_MODULE_LOCAL = nullptr;
const CV_WDF_FUNCTIONS* WdfFunctions CV_MODULE_LOCAL = nullptr;
const CV_ACX_FUNCTIONS* AcxFunctions CV_MODULE_LOCAL = nullptr;
}
