// The integer vector probe under a name that is not a vector kernel file's: the object check must
// refuse vector registers here.
#include "probe_kernel_sse41.cpp"
