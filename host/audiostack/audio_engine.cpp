#include "audiostack/audio_engine.h"

#include <algorithm>

namespace cvhost {

AudioEngine::~AudioEngine() {
    StopThreads();
}

void AudioEngine::Add(AudioClient* client) {
    workers_.push_back(Worker{client, {}, std::make_shared<std::atomic<bool>>(false)});
    if (threadsRunning_) {
        StartWorker(workers_.back());
    }
}

void AudioEngine::Remove(AudioClient* client) {
    auto it = std::find_if(workers_.begin(), workers_.end(),
                           [client](const Worker& w) { return w.Client == client; });
    if (it == workers_.end()) {
        return;
    }
    StopWorker(*it);
    workers_.erase(it);
}

void AudioEngine::ServiceAll() {
    // After most timer firings no client has anything to do (a packet completes every period, not
    // every ms): those are passed over without a call, so the clients' service counts are the
    // services that had something to look at.
    for (Worker& worker : workers_) {
        if (worker.Client->HasWork()) {
            worker.Client->Service();
        }
    }
}

void AudioEngine::AdvanceClockTo(LONGLONG counter) {
    const auto begin = std::chrono::steady_clock::now();
    cvsim::Clock::AdvanceTo(counter);
    timeInDriver_ += std::chrono::steady_clock::now() - begin;
}

void AudioEngine::RunUntil(LONGLONG counter) {
    // Clients react only to what the driver did while the clock moved, so a service right after
    // another with the clock standing still finds nothing new (a run already at its end still
    // services once).
    bool servicedSinceAdvance = false;
    for (;;) {
        const std::optional<LONGLONG> due = cvsim::Clock::NextDue();
        if (!due || *due > counter) {
            if (cvsim::Clock::Counter() < counter) {
                AdvanceClockTo(counter);
                servicedSinceAdvance = false;
            }
            if (!servicedSinceAdvance) {
                ServiceAll();
            }
            return;
        }
        AdvanceClockTo(std::max(*due, cvsim::Clock::Counter()));
        ServiceAll();
        servicedSinceAdvance = true;
    }
}

bool AudioEngine::RunUntilDrained(const AudioClient& render, const std::vector<const AudioClient*>& captures,
                                  uint64_t limitMs, const std::function<bool()>& stop) {
    constexpr uint64_t StepMs = 1;
    // What still reaches a capture after the render stream drained, at one ms of audio per ms: the
    // render converter's flush (192 cable frames, 4 ms, for a 16 or 24 kHz render stream), staged
    // into each capture FIFO behind the last input frames, and then the 192 frames of silence a 16
    // or 24 kHz capture converter takes as its own tail (4 ms); one more ms for the last partial.
    // Waiting only for the second part cut the first one off whenever a packet was shorter than it.
    constexpr uint64_t TailMs = 4 + 4 + 1;
    uint64_t ranMs = 0;
    const auto stopped = [&] { return ranMs >= limitMs || (stop && stop()); };
    while (!render.Drained()) {
        if (stopped()) {
            return false;
        }
        RunFor(StepMs);
        ranMs += StepMs;
    }
    std::vector<uint64_t> targets;
    for (const AudioClient* capture : captures) {
        const uint64_t position = capture->Position().value_or(std::make_pair(0, 0)).first;
        targets.push_back(position + TailMs * capture->Format().FramesPerMs());
    }
    for (size_t i = 0; i < captures.size(); ++i) {
        // The recording advances a whole packet at a time (or by position, for a loop buffer).
        while (captures[i]->RecordedFramesSincePrepare() < targets[i]) {
            if (stopped()) {
                return false;
            }
            RunFor(StepMs);
            ranMs += StepMs;
        }
    }
    return true;
}

void AudioEngine::RunFor(uint64_t ms) {
    if (cvsim::Clock::Mode() == cvsim::TimeMode::Virtual) {
        const LONGLONG frequency = cvsim::Clock::Frequency();
        const LONGLONG counts = static_cast<LONGLONG>(ms / 1000) * frequency +
                                static_cast<LONGLONG>(ms % 1000) * frequency / 1000;
        RunUntil(cvsim::Clock::Counter() + counts);
        return;
    }
    StartThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void AudioEngine::StartThreads() {
    if (threadsRunning_ || cvsim::Clock::Mode() == cvsim::TimeMode::Virtual) {
        return;
    }
    threadsRunning_ = true;
    for (Worker& worker : workers_) {
        StartWorker(worker);
    }
}

void AudioEngine::StopThreads() {
    for (Worker& worker : workers_) {
        StopWorker(worker);
    }
    threadsRunning_ = false;
}

void AudioEngine::StartWorker(Worker& worker) {
    if (worker.Thread.joinable()) {
        return;
    }
    worker.Stop->store(false);
    worker.Client->Queue()->SetThreadAttached(true);
    AudioClient* client = worker.Client;
    std::shared_ptr<std::atomic<bool>> stop = worker.Stop;
    worker.Thread = std::thread([client, stop] {
        const std::shared_ptr<NotificationQueue> queue = client->Queue();
        while (!stop->load()) {
            queue->WaitUntil(std::chrono::steady_clock::now() + client->ServiceInterval());
            if (stop->load()) {
                break;
            }
            client->Service();
        }
    });
}

void AudioEngine::StopWorker(Worker& worker) {
    if (!worker.Thread.joinable()) {
        return;
    }
    worker.Stop->store(true);
    worker.Client->Queue()->SetThreadAttached(false);
    worker.Client->Queue()->Wake();
    worker.Thread.join();
}

} // namespace cvhost
