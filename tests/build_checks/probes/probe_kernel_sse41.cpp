// Built as a vector kernel file: integer SSE4.1 code, which the object check must accept, and with
// CV_PROBE_USES_FLOAT a float vector sum, which it must refuse.
#include <ntddk.h>
#include <smmintrin.h>

LONG64 ProbeProductSum(const LONG* Values, const LONG* Taps) {
    const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Values));
    const __m128i taps = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Taps));
    const __m128i products = _mm_mul_epi32(values, taps);
    return _mm_extract_epi64(products, 0) + _mm_extract_epi64(products, 1);
}

#if CV_PROBE_USES_FLOAT
LONG ProbeFloatSum(const float* Values) {
    const __m128 values = _mm_loadu_ps(Values);
    return _mm_cvtss_si32(_mm_add_ps(values, _mm_movehl_ps(values, values)));
}
#endif
