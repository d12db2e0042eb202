// The check of the driver's choice of filter kernels that cv_bench_dsp makes in every run: for
// each filter, the set the driver selects must not be slower than the scalar form by more than the
// run's noise. Timed as the fastest of many alternating batches, which a busy machine can only
// slow down, never speed up: the comparison holds on a shared machine where single timings drift.
#pragma once

namespace cvbench {

// Prints one table (ns per output frame of each converter step, for the literal form and every
// kernel set, with the ratios) and returns false when the selected set lost the comparison.
bool CheckKernelSelection();

} // namespace cvbench
