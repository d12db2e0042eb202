// The converters run here outside any loaded module: the import tables that a driver module's
// loader stub would bind stay empty. Only a failed assertion would reach them, and a benchmark
// that trips one is broken anyway.
#include <acx.h>

extern "C" {
PCV_DRIVER_GLOBALS CvDriverGlobals CV_MODULE_LOCAL = nullptr;
const CV_KERNEL_FUNCTIONS* CvKernelFunctions CV_MODULE_LOCAL = nullptr;
const CV_WDF_FUNCTIONS* WdfFunctions CV_MODULE_LOCAL = nullptr;
const CV_ACX_FUNCTIONS* AcxFunctions CV_MODULE_LOCAL = nullptr;
}
