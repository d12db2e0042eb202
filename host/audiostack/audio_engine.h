// The audio stack's engine: it moves time forward and lets every client react to the driver.
//   Virtual time: the engine advances the simulated clock itself, one timer firing at a time, and
//   services every client after each firing on the calling thread. Deterministic and as fast as
//   the machine allows.
//   Real time: each client gets its own thread, woken by its packet-complete notifications (and,
//   for loop buffers, at its service interval); the caller's thread only waits. While a client's
//   thread is attached, its notifications are handed off (see NotificationQueue): the client
//   behaves like the platform's real-time audio thread.
#pragma once

#include "audiostack/audio_client.h"

#include <cvsim/system.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace cvhost {

class AudioEngine {
public:
    AudioEngine() = default;
    ~AudioEngine(); // stops the client threads
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // The clients stay the caller's; remove a client before destroying it.
    void Add(AudioClient* client);
    void Remove(AudioClient* client);

    // Lets ms milliseconds pass: in virtual time by advancing the clock, in real time by sleeping
    // while the client threads work.
    void RunFor(uint64_t ms);
    // Virtual time: advances to the counter value, servicing after every timer firing.
    void RunUntil(LONGLONG counter);
    // Runs until the render client's end of stream has played out and every capture client has
    // recorded past it by the driver's converter tail (its flush, drained from the capture FIFO)
    // and the packet that holds it; at most limitMs (then false). Call EndOfStream on the render
    // client, or give it a source that ends, first. `stop` is polled between steps.
    bool RunUntilDrained(const AudioClient& render, const std::vector<const AudioClient*>& captures,
                         uint64_t limitMs, const std::function<bool()>& stop = {});
    // Services every client that has something to do on the calling thread (virtual time).
    void ServiceAll();

    // Real time: starts the thread of every client added so far (and of clients added later);
    // StopThreads joins them. RunFor starts them when needed; start them before running streams,
    // so that no notification comes before a client's thread. Nothing in virtual time.
    void StartThreads();
    void StopThreads();

    // Virtual time: wall time spent inside the clock's advance, that is in the driver's timer
    // callbacks and the simulated platform calls they make (the rest of a run is the host's own).
    std::chrono::nanoseconds TimeInDriver() const { return timeInDriver_; }

private:
    struct Worker {
        AudioClient* Client = nullptr;
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Stop;
    };
    void StartWorker(Worker& worker);
    void StopWorker(Worker& worker);

    std::vector<Worker> workers_;
    bool threadsRunning_ = false;
    std::chrono::nanoseconds timeInDriver_{0};
    void AdvanceClockTo(LONGLONG counter);
};

} // namespace cvhost
