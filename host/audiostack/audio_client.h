// One stream of the audio stack on an endpoint, driven the way the platform's audio engine drives
// a packet-based real-time stream in event-driven mode:
//   open (create the stream with a format offer and a mode), allocate one or two packets of one
//   engine period, prepare, pre-fill (render), run; on every packet-complete notification either
//   write the next render packet and hand it over with set-render-packet, or fetch the last
//   completed capture packet and read it; pause, release, free the packets, delete.
// A one-packet stream is a loop buffer: it is serviced by position instead (render writes ahead of
// the play position, capture reads up to the record position).
//
// Packet memory is reached only through the ACX_RTPACKET table the driver returned (the MDL's
// mapped address plus RtPacketOffset), and only through the accessor of packet_memory.h: the driver
// may be writing a packet while the client reads it. After each capture copy the client re-checks
// the driver's packet clock; a copy the driver may have overwritten meanwhile is a torn read: it is
// counted and dropped (the recording keeps silence there), never taken as audio. Control calls may
// come from one thread while the client's own thread services it; the client serialises them.
#pragma once

#include "audiostack/endpoints.h"
#include "audiostack/notification_queue.h"
#include "audiostack/render_sources.h"
#include "audiostack/signal_analysis.h"
#include "audiostack/wave_format.h"

#include <cvsim/acx.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace cvhost {

enum class StreamDirection { Render, Capture };

struct ClientOptions {
    ClientFormat Format;
    OfferStyle Offer = OfferStyle::Extensible;
    // When not empty, offered as it stands instead of Format (a WAVEFORMATEX or WAVEFORMATEXTENSIBLE,
    // cbSize bytes included); an accepted offer then sets Format.
    std::vector<uint8_t> WaveFormat;
    std::optional<GUID> Mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT; // empty: no mode is offered
    uint32_t PacketCount = 2;
    uint32_t PeriodMs = 10;   // one packet holds one engine period
    uint32_t PacketBytes = 0; // overrides PeriodMs when not 0
};

struct ClientCounters {
    uint64_t Notifications = 0;         // packet completions handled while the stream ran
    uint64_t NotificationsIgnored = 0;  // arrived when the client had stopped the stream
    uint64_t NotifiedPacketsUnread = 0; // capture: notified, but a newer packet was read instead
    uint64_t RenderPacketsSet = 0;      // accepted by set-render-packet
    uint64_t RenderPacketsLate = 0;     // refused as late (the data moves on to the next packet)
    uint64_t RenderPacketsRefused = 0;  // refused otherwise
    uint64_t RenderFramesWritten = 0;   // source frames handed to the driver
    uint64_t CapturePacketsRead = 0;
    uint64_t CaptureNotReady = 0;      // get-capture-packet had nothing
    uint64_t CapturePacketsMissed = 0; // packet numbers that went by unread, notified or not
    uint64_t LoopFramesLost = 0;       // loop-buffer frames overwritten before they were read
    uint64_t CaptureTornReads = 0;     // copies the driver may have overwritten while they were made
    uint64_t CaptureTornFrames = 0;    // frames of those copies, dropped from the recording
    uint64_t Services = 0;
};

class AudioClient {
public:
    // Creates the stream on the endpoint's streaming pin. On failure *client stays empty and the
    // driver's status is returned.
    static NTSTATUS Open(const Endpoint& endpoint, const ClientOptions& options,
                         std::unique_ptr<AudioClient>* client);
    ~AudioClient(); // Close()
    AudioClient(const AudioClient&) = delete;
    AudioClient& operator=(const AudioClient&) = delete;

    // ---- The stream's life, one step each ----
    NTSTATUS AllocatePackets(); // count and size from the options
    NTSTATUS AllocatePackets(ULONG packetCount, ULONG packetBytes);
    NTSTATUS Prepare();
    // Render: first hands over the packets it may (pre-fill), then runs.
    NTSTATUS Run();
    NTSTATUS Pause();
    NTSTATUS ReleaseHardware();
    void FreePackets();
    NTSTATUS Delete();
    // Allocate, prepare, run.
    NTSTATUS Start();
    // Whatever of pause, release, free and delete still applies.
    void Close();

    void SetSource(RenderSource source);
    // Capture: hands every copied span (absolute frame position since the first prepare, frames in
    // the stream's format) to the sink instead of keeping it, so memory stays flat however long
    // the stream runs; Recorded() then stays empty. Called on the servicing thread, under the
    // client's lock: the sink must not call back into the client.
    using CaptureSink = std::function<void(uint64_t firstFrame, const uint8_t* data, size_t frames)>;
    void SetCaptureSink(CaptureSink sink);
    // Capture with a sink: where the next span is to be copied out of packet memory (arguments as
    // the sink's; nullptr: the client's own buffer), so that the sink can take it where it stands.
    // Called under the client's lock just before the copy; the sink is then handed that memory,
    // unless the copy was torn (then the sink hears nothing of it).
    using CaptureDestination = std::function<uint8_t*(uint64_t firstFrame, size_t frames)>;
    void SetCaptureDestination(CaptureDestination destination);
    // Render: the audio ends after what the source has given so far (a source that returns fewer
    // bytes than asked ends the same way). With two packets the next packet handed over carries the
    // end-of-stream flag (with length 0 when the audio ended on a packet boundary), so the driver
    // flushes its converter; a one-packet stream cannot be given that flag once it runs, so it
    // keeps playing silence, which rings the converter out, and counts as drained once its
    // position has passed the last frame and the converter's tail.
    void EndOfStream();
    // Render: whether Recorded() keeps a copy of everything handed to the driver (it does unless
    // told otherwise).
    void SetKeepRendered(bool keep);
    // A capture client that stops fetching leaves its packets unread (the driver counts overruns).
    void SetFetching(bool fetching);
    // Tests: runs after a capture copy and before its packet-clock check, the moment at which a real
    // engine thread may be pre-empted while the driver goes on writing.
    void SetCaptureCopyHook(std::function<void()> hook);

    // The engine runner calls this after notifications or once per service interval: handles the
    // queued completions, then the loop buffer.
    void Service();
    // Whether a Service now could find anything to do: a notification came (or a wake is pending)
    // since the last one, or the client is a loop buffer, which is serviced by position. Takes no
    // lock; a notification racing with the call may or may not be seen, as with Service itself.
    bool HasWork() const { return !queue_->NothingToTake() || loopBuffer_.load(std::memory_order_relaxed); }
    std::shared_ptr<NotificationQueue> Queue() const { return queue_; }
    // How often a loop-buffer client must be serviced when no notification wakes it.
    std::chrono::microseconds ServiceInterval() const;

    // ---- Queries ----
    std::optional<std::pair<uint64_t, uint64_t>> Position() const; // frames, counter value
    std::optional<std::pair<ULONG, ULONG>> HwLatency() const;      // FIFO bytes, delay in 100 ns

    StreamDirection Direction() const { return direction_; }
    const ClientFormat& Format() const { return options_.Format; }
    const ClientOptions& Options() const { return options_; }
    ACXSTREAM Stream() const { return stream_; }
    ULONG PacketCount() const { return packetCount_; }
    ULONG PacketBytes() const { return packetBytes_; }
    ULONG FramesPerPacket() const { return packetBytes_ / options_.Format.BlockAlign(); }
    PACX_RTPACKET PacketTable() const { return packets_; }
    uint8_t* PacketAudio(ULONG index) const;
    // These three change on the client's own thread as notifications arrive; another thread (the
    // engine waiting for a drain) reads them, the first two under the client's lock.
    bool Running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    bool EndOfStreamSent() const {
        std::lock_guard lock(mutex_);
        return eosSent_;
    }
    // The render stream's end-of-stream packet has completed. Asked after every engine ms while a
    // route runs, so it is read without the lock (it is written under it).
    bool Drained() const { return drained_.load(std::memory_order_acquire); }
    ClientCounters Counters() const;
    // Capture: the recording, indexed by the stream's frame position since prepare (frames that
    // were never read are zero). Render: every byte handed to the driver, in order.
    std::vector<uint8_t> Recorded() const;
    uint64_t RecordedFrames() const;
    // Capture: the stream position up to which frames have been copied out since the last prepare.
    uint64_t RecordedFramesSincePrepare() const;

private:
    AudioClient(ACXSTREAM stream, StreamDirection direction, const ClientOptions& options);

    void OnCompletionsLocked(const std::vector<cvsim::acx::PacketCompletion>& completions);
    void DeliverRenderPacketsLocked();
    void FillLoopRenderLocked();
    // The number of the packet now read, if the driver had one.
    std::optional<ULONG> FetchCapturePacketLocked();
    void ReadLoopCaptureLocked();
    // Copies the frames from stream frame firstFrame on out of packet memory, into the sink's
    // destination or else captureCopy_; returns where they went.
    const uint8_t* CopyCaptureLocked(const uint8_t* packetAudio, uint64_t firstFrame, size_t frames);
    // Whether the driver may have overwritten a copy of a two-packet capture packet.
    bool PacketCopyTornLocked(ULONG packet) const;
    // Whether the driver may have overwritten a copy of loop-buffer frames from firstFrame on.
    bool LoopCopyTornLocked(uint64_t firstFrame) const;
    void CountTornLocked(size_t frames);
    void StoreCaptureLocked(uint64_t firstFrame, const uint8_t* data, size_t frames);
    size_t PullSourceLocked(uint8_t* out, size_t bytes);

    mutable std::mutex mutex_;
    ACXSTREAM stream_ = nullptr;
    StreamDirection direction_;
    ClientOptions options_;
    std::shared_ptr<NotificationQueue> queue_;
    std::vector<cvsim::acx::PacketCompletion> completions_; // the last ones taken (under mutex_)
    RenderSource source_;
    bool sourceEnded_ = false;
    bool fetching_ = true;

    PACX_RTPACKET packets_ = nullptr;
    ULONG packetCount_ = 0;
    ULONG packetBytes_ = 0;
    bool prepared_ = false;
    bool running_ = false;
    bool deleted_ = false;

    // Render, two packets: the next packet number to hand over and data that a late refusal left.
    ULONG nextRenderPacket_ = 0;
    std::vector<uint8_t> pendingRender_;
    ULONG pendingLength_ = 0;
    bool pendingValid_ = false;
    ULONG handedFlags_[2] = {0, 0}; // per packet index, as last handed over
    ULONG handedLength_[2] = {0, 0};
    bool eosSent_ = false;
    ULONG eosPacket_ = 0;
    // Written under mutex_, read without it: in real time the thread that waits for the drain is
    // not the servicing thread.
    std::atomic<bool> drained_{false};
    // Loop buffers: absolute frame cursors.
    uint64_t loopCursor_ = 0;
    std::optional<uint64_t> loopEnd_; // render: the frame after the last one the source gave
    // The driver's converter tail (192 frames at 48 kHz, 4 ms) and one more ms, in the stream's frames.
    uint64_t LoopTailFrames() const { return 5ull * options_.Format.FramesPerMs(); }
    // Capture, two packets.
    bool captureRead_ = false;
    ULONG lastCaptureRead_ = 0;

    std::vector<uint8_t> captureCopy_;
    std::function<void()> captureCopyHook_;
    std::vector<uint8_t> renderStaging_; // loop-buffer render data on its way into packet memory

    std::vector<uint8_t> recorded_;
    CaptureSink captureSink_;
    CaptureDestination captureDestination_;
    bool keepRendered_ = true;
    uint64_t recordedFrames_ = 0;
    uint64_t recordBase_ = 0; // capture: recorded frames before the current prepare
    ClientCounters counters_; // Services aside, which servicesCount_ holds
    // Read by Service without the lock (see there); written under it.
    std::atomic<bool> loopBuffer_{false};
    std::atomic<uint64_t> servicesCount_{0};
};

} // namespace cvhost
