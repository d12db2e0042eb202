#include "audiostack/packet_memory.h"

#include <atomic>

// The boundary of device-shared memory, and the one place where the thread sanitizer is told so.
//
// The driver writes packet memory with plain stores (RtlCopyMemory at DISPATCH_LEVEL), as a kernel
// driver writes a DMA buffer; the audio engine on the other side is, on the platform, another
// processor reading the same physical pages. The C++ memory model has no word for memory shared
// with a device, so the choice made here is:
//   - the engine side copies word by word with relaxed atomic accesses (std::atomic_ref), so that
//     each word it sees is one the driver wrote, never a value invented by the compiler, and the
//     copy cannot be merged, split or re-read by the optimiser;
//   - these routines are not instrumented by the thread sanitizer: the overlap they allow is the
//     platform's contract, not a bug. Whether an overlap happened is decided by the packet clock
//     check after the copy, which counts it as a torn read.
// Only these three functions carry the attribute; every other access in the simulation and the
// host stays instrumented, so a race anywhere else is still reported.
#if defined(__SANITIZE_THREAD__)
#define CV_DEVICE_SHARED_MEMORY __attribute__((no_sanitize("thread")))
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CV_DEVICE_SHARED_MEMORY __attribute__((no_sanitize("thread")))
#endif
#endif
#ifndef CV_DEVICE_SHARED_MEMORY
#define CV_DEVICE_SHARED_MEMORY
#endif

namespace cvhost {
namespace {

constexpr size_t WordBytes = sizeof(uint64_t);

bool WordAligned(const void* address) {
    return reinterpret_cast<uintptr_t>(address) % WordBytes == 0;
}

} // namespace

CV_DEVICE_SHARED_MEMORY void ReadPacketMemory(uint8_t* destination, const uint8_t* packet, size_t bytes) {
    uint8_t* shared = const_cast<uint8_t*>(packet);
    size_t done = 0;
    for (; done < bytes && !WordAligned(shared + done); ++done) {
        destination[done] = std::atomic_ref<uint8_t>(shared[done]).load(std::memory_order_relaxed);
    }
    for (; done + WordBytes <= bytes; done += WordBytes) {
        const uint64_t word = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(shared + done))
                                  .load(std::memory_order_relaxed);
        __builtin_memcpy(destination + done, &word, WordBytes);
    }
    for (; done < bytes; ++done) {
        destination[done] = std::atomic_ref<uint8_t>(shared[done]).load(std::memory_order_relaxed);
    }
}

CV_DEVICE_SHARED_MEMORY void WritePacketMemory(uint8_t* packet, const uint8_t* source, size_t bytes) {
    size_t done = 0;
    for (; done < bytes && !WordAligned(packet + done); ++done) {
        std::atomic_ref<uint8_t>(packet[done]).store(source[done], std::memory_order_relaxed);
    }
    for (; done + WordBytes <= bytes; done += WordBytes) {
        uint64_t word;
        __builtin_memcpy(&word, source + done, WordBytes);
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(packet + done))
            .store(word, std::memory_order_relaxed);
    }
    for (; done < bytes; ++done) {
        std::atomic_ref<uint8_t>(packet[done]).store(source[done], std::memory_order_relaxed);
    }
}

CV_DEVICE_SHARED_MEMORY void FillPacketMemory(uint8_t* packet, uint8_t value, size_t bytes) {
    size_t done = 0;
    for (; done < bytes && !WordAligned(packet + done); ++done) {
        std::atomic_ref<uint8_t>(packet[done]).store(value, std::memory_order_relaxed);
    }
    const uint64_t word = value * 0x0101010101010101ull;
    for (; done + WordBytes <= bytes; done += WordBytes) {
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(packet + done))
            .store(word, std::memory_order_relaxed);
    }
    for (; done < bytes; ++done) {
        std::atomic_ref<uint8_t>(packet[done]).store(value, std::memory_order_relaxed);
    }
}

} // namespace cvhost
