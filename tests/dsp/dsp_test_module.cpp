// The dsp tests link the dsp code on its own, without the loader stub of a driver module, so they
// define the module's import-table pointers here. Tests that need a platform routine install a
// table (a small fake, or the simulation's) for their duration.
#include <acx.h>

extern "C" {
PCV_DRIVER_GLOBALS CvDriverGlobals CV_MODULE_LOCAL = nullptr;
const CV_KERNEL_FUNCTIONS* CvKernelFunctions CV_MODULE_LOCAL = nullptr;
const CV_WDF_FUNCTIONS* WdfFunctions CV_MODULE_LOCAL = nullptr;
const CV_ACX_FUNCTIONS* AcxFunctions CV_MODULE_LOCAL = nullptr;
}
