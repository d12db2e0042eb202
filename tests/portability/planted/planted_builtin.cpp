// Planted: a builtin the platform's compiler does not have. The extension scan must refuse it.
unsigned HighestBit(unsigned value) {
    return 31u - static_cast<unsigned>(__builtin_clz(value));
}
