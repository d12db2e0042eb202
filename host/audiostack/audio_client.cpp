#include "audiostack/audio_client.h"

#include "audiostack/packet_memory.h"

#include <cvsim/system.h>

#include <algorithm>
#include <cstring>

namespace cvhost {
namespace {

// The driver processes at most this many overdue engine ms in one timer callback and skips the
// rest; a published position this much older than the counter means a skip may be under way.
constexpr uint64_t EngineCatchUpMs = 4;

} // namespace

// ---- Client ----

AudioClient::AudioClient(ACXSTREAM stream, StreamDirection direction, const ClientOptions& options)
    : stream_(stream), direction_(direction), options_(options),
      queue_(std::make_shared<NotificationQueue>()) {}

NTSTATUS AudioClient::Open(const Endpoint& endpoint, const ClientOptions& options,
                           std::unique_ptr<AudioClient>* client) {
    client->reset();
    const EndpointPin* pin = endpoint.StreamingPin();
    ClientOptions accepted = options;
    const std::vector<uint8_t> offer = options.WaveFormat.empty()
                                           ? MakeOffer(options.Format, options.Offer).Bytes
                                           : cvsim::acx::DescriptorFor(options.WaveFormat);
    const GUID* mode = options.Mode ? &*options.Mode : nullptr;
    cvsim::acx::CreateStreamResult result =
        cvsim::acx::CreateStream(endpoint.Circuit, pin != nullptr ? pin->Handle : nullptr, offer, mode);
    if (!NT_SUCCESS(result.Status)) {
        return result.Status;
    }
    if (!options.WaveFormat.empty() && options.WaveFormat.size() >= sizeof(WAVEFORMATEX)) {
        WAVEFORMATEXTENSIBLE wave{};
        std::memcpy(&wave, options.WaveFormat.data(), std::min(options.WaveFormat.size(), sizeof(wave)));
        (void)FormatFromWave(&wave.Format, &accepted.Format);
    }
    const StreamDirection direction =
        endpoint.Type == AcxCircuitTypeRender ? StreamDirection::Render : StreamDirection::Capture;
    client->reset(new AudioClient(result.Stream, direction, accepted));
    std::shared_ptr<NotificationQueue> queue = (*client)->queue_;
    cvsim::acx::SetPacketCompleteListener(result.Stream,
                                          [queue](const cvsim::acx::PacketCompletion& c) { queue->Push(c); });
    return result.Status;
}

AudioClient::~AudioClient() {
    Close();
}

NTSTATUS AudioClient::AllocatePackets() {
    ULONG bytes = options_.PacketBytes;
    if (bytes == 0) {
        bytes = options_.Format.FramesPerMs() * options_.PeriodMs * options_.Format.BlockAlign();
    }
    return AllocatePackets(options_.PacketCount, bytes);
}

NTSTATUS AudioClient::AllocatePackets(ULONG packetCount, ULONG packetBytes) {
    std::lock_guard lock(mutex_);
    PACX_RTPACKET table = nullptr;
    std::optional<NTSTATUS> status = cvsim::acx::AllocateRtPackets(stream_, packetCount, packetBytes, &table);
    if (!status) {
        return STATUS_NOT_SUPPORTED;
    }
    if (NT_SUCCESS(*status)) {
        packets_ = table;
        packetCount_ = packetCount;
        packetBytes_ = static_cast<ULONG>(table[0].RtPacketSize);
        loopBuffer_ = packetCount == 1;
    }
    return *status;
}

uint8_t* AudioClient::PacketAudio(ULONG index) const {
    const ACX_RTPACKET& packet = packets_[index];
    return static_cast<uint8_t*>(packet.RtPacketBuffer.u.MdlType.Mdl->MappedSystemVa) + packet.RtPacketOffset;
}

NTSTATUS AudioClient::Prepare() {
    std::lock_guard lock(mutex_);
    std::optional<NTSTATUS> status = cvsim::acx::PrepareHardware(stream_);
    if (!status) {
        return STATUS_NOT_SUPPORTED;
    }
    if (NT_SUCCESS(*status) && !prepared_) {
        // A fresh prepare numbers packets and positions from 0 again; the recording goes on
        // after what was recorded before.
        prepared_ = true;
        recordBase_ = recordedFrames_;
        nextRenderPacket_ = 0;
        pendingValid_ = false;
        eosSent_ = false;
        drained_.store(false, std::memory_order_release);
        loopCursor_ = 0;
        loopEnd_.reset();
        captureRead_ = false;
    }
    return *status;
}

NTSTATUS AudioClient::Run() {
    std::lock_guard lock(mutex_);
    if (direction_ == StreamDirection::Render && packets_ != nullptr && prepared_) {
        if (packetCount_ == 1) {
            // A pause zeroes a one-packet buffer: whatever was written ahead is gone.
            if (auto position = Position()) {
                loopCursor_ = position->first;
            }
            FillLoopRenderLocked();
        } else {
            // Packets handed over before a pause are still in their buffers; hand them over again.
            ULONG current = 0;
            if (cvsim::acx::GetCurrentPacket(stream_, &current).value_or(STATUS_UNSUCCESSFUL) ==
                STATUS_SUCCESS) {
                for (ULONG packet = current;
                     static_cast<LONG>(nextRenderPacket_ - packet) > 0 &&
                     static_cast<LONG>(packet - current) < static_cast<LONG>(packetCount_);
                     ++packet) {
                    const ULONG index = packet % packetCount_;
                    (void)cvsim::acx::SetRenderPacket(stream_, packet, handedFlags_[index],
                                                      handedLength_[index]);
                }
            }
            DeliverRenderPacketsLocked();
        }
    }
    std::optional<NTSTATUS> status = cvsim::acx::Run(stream_);
    if (!status) {
        return STATUS_NOT_SUPPORTED;
    }
    running_ = NT_SUCCESS(*status);
    queue_->SetClientActive(running_);
    return *status;
}

NTSTATUS AudioClient::Pause() {
    // A tick waiting for this client's thread must not hold up the stop, which waits for the tick.
    queue_->SetClientActive(false);
    std::lock_guard lock(mutex_);
    running_ = false;
    return cvsim::acx::Pause(stream_).value_or(STATUS_NOT_SUPPORTED);
}

NTSTATUS AudioClient::ReleaseHardware() {
    queue_->SetClientActive(false);
    std::lock_guard lock(mutex_);
    running_ = false;
    prepared_ = false;
    return cvsim::acx::ReleaseHardware(stream_).value_or(STATUS_NOT_SUPPORTED);
}

void AudioClient::FreePackets() {
    queue_->SetClientActive(false);
    std::lock_guard lock(mutex_);
    if (packets_ == nullptr) {
        return;
    }
    running_ = false;
    prepared_ = false;
    cvsim::acx::FreeRtPackets(stream_, packets_, packetCount_);
    packets_ = nullptr;
    packetCount_ = 0;
    packetBytes_ = 0;
    loopBuffer_ = false;
}

NTSTATUS AudioClient::Delete() {
    queue_->SetClientActive(false);
    std::lock_guard lock(mutex_);
    if (deleted_) {
        return STATUS_SUCCESS;
    }
    cvsim::acx::SetPacketCompleteListener(stream_, {});
    deleted_ = true;
    return cvsim::acx::DeleteStream(stream_);
}

NTSTATUS AudioClient::Start() {
    NTSTATUS status = AllocatePackets();
    if (NT_SUCCESS(status)) {
        status = Prepare();
    }
    if (NT_SUCCESS(status)) {
        status = Run();
    }
    return status;
}

void AudioClient::Close() {
    if (deleted_) {
        return;
    }
    if (running_) {
        (void)Pause();
    }
    if (prepared_) {
        (void)ReleaseHardware();
    }
    FreePackets();
    (void)Delete();
}

void AudioClient::SetSource(RenderSource source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
    sourceEnded_ = false;
}

void AudioClient::SetCaptureSink(CaptureSink sink) {
    std::lock_guard lock(mutex_);
    captureSink_ = std::move(sink);
}

void AudioClient::SetCaptureDestination(CaptureDestination destination) {
    std::lock_guard lock(mutex_);
    captureDestination_ = std::move(destination);
}

void AudioClient::EndOfStream() {
    std::lock_guard lock(mutex_);
    sourceEnded_ = true;
    if (packetCount_ == 1 && !loopEnd_) {
        loopEnd_ = loopCursor_;
    }
}

void AudioClient::SetKeepRendered(bool keep) {
    std::lock_guard lock(mutex_);
    keepRendered_ = keep;
}

void AudioClient::SetFetching(bool fetching) {
    std::lock_guard lock(mutex_);
    fetching_ = fetching;
}

void AudioClient::SetCaptureCopyHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    captureCopyHook_ = std::move(hook);
}

std::chrono::microseconds AudioClient::ServiceInterval() const {
    if (packetCount_ == 1 && packetBytes_ != 0) {
        // A quarter of the loop buffer: the driver cannot lap it in between.
        const uint64_t frames = FramesPerPacket();
        return std::chrono::microseconds(
            std::max<uint64_t>(1000, frames * 1000000 / options_.Format.SampleRate / 4));
    }
    return std::chrono::milliseconds(std::max<uint32_t>(1, options_.PeriodMs));
}

void AudioClient::Service() {
    servicesCount_.fetch_add(1, std::memory_order_relaxed);
    // The engine services every client after every timer firing, and mostly there is nothing: no
    // notification came and a packet stream (unlike a loop buffer, serviced by position) has
    // nothing else to do. That case needs no lock; a notification racing with the check is
    // handled by the next service, as if it had come just after this one.
    if (!HasWork()) {
        return;
    }
    uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        queue_->Take(&completions_, &ticket);
        if (packets_ == nullptr || deleted_ || !running_) {
            counters_.NotificationsIgnored += completions_.size();
        } else {
            OnCompletionsLocked(completions_);
            if (packetCount_ == 1 && direction_ == StreamDirection::Render) {
                FillLoopRenderLocked();
            } else if (packetCount_ == 1 && fetching_) {
                ReadLoopCaptureLocked();
            }
        }
    }
    queue_->MarkHandled(ticket);
}

void AudioClient::OnCompletionsLocked(const std::vector<cvsim::acx::PacketCompletion>& completions) {
    if (completions.empty()) {
        return;
    }
    counters_.Notifications += completions.size();
    if (direction_ == StreamDirection::Render) {
        for (const cvsim::acx::PacketCompletion& completion : completions) {
            if (eosSent_ && completion.Packet == eosPacket_) {
                drained_.store(true, std::memory_order_release);
            }
        }
        if (packetCount_ > 1) {
            DeliverRenderPacketsLocked();
        }
        return;
    }
    if (!fetching_) {
        return;
    }
    const std::optional<ULONG> read = FetchCapturePacketLocked();
    if (packetCount_ == 1) {
        return; // a loop buffer is read by position, whatever packet was notified
    }
    for (const cvsim::acx::PacketCompletion& completion : completions) {
        const ULONG packet = static_cast<ULONG>(completion.Packet);
        if (!read || static_cast<LONG>(*read - packet) > 0) {
            ++counters_.NotifiedPacketsUnread;
        }
    }
}

size_t AudioClient::PullSourceLocked(uint8_t* out, size_t bytes) {
    size_t got = 0;
    if (!sourceEnded_ && source_) {
        got = source_(out, bytes);
        got -= got % options_.Format.BlockAlign();
    }
    if (got < bytes) {
        sourceEnded_ = true;
        std::memset(out + got, 0, bytes - got);
    }
    if (keepRendered_) {
        recorded_.insert(recorded_.end(), out, out + got);
    }
    recordedFrames_ += got / options_.Format.BlockAlign();
    counters_.RenderFramesWritten += got / options_.Format.BlockAlign();
    return got;
}

void AudioClient::DeliverRenderPacketsLocked() {
    ULONG current = 0;
    if (cvsim::acx::GetCurrentPacket(stream_, &current).value_or(STATUS_UNSUCCESSFUL) != STATUS_SUCCESS) {
        return;
    }
    while (!eosSent_) {
        const LONG ahead = static_cast<LONG>(nextRenderPacket_ - current);
        if (ahead >= static_cast<LONG>(packetCount_)) {
            return;
        }
        if (ahead < 0) {
            // The driver went past packets nobody handed over; they played as silence.
            counters_.RenderPacketsLate += static_cast<uint64_t>(-static_cast<int64_t>(ahead));
            nextRenderPacket_ = current;
            continue;
        }
        if (!pendingValid_) {
            pendingRender_.resize(packetBytes_); // the pull fills it, silence after the source ends
            pendingLength_ = static_cast<ULONG>(PullSourceLocked(pendingRender_.data(), packetBytes_));
            pendingValid_ = true;
        }
        const ULONG index = nextRenderPacket_ % packetCount_;
        WritePacketMemory(PacketAudio(index), pendingRender_.data(), packetBytes_);
        const bool endOfStream = pendingLength_ < packetBytes_;
        const ULONG flags = endOfStream ? KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM : 0;
        const ULONG length = endOfStream ? pendingLength_ : 0;
        const NTSTATUS status = cvsim::acx::SetRenderPacket(stream_, nextRenderPacket_, flags, length)
                                    .value_or(STATUS_NOT_SUPPORTED);
        if (NT_SUCCESS(status)) {
            ++counters_.RenderPacketsSet;
            handedFlags_[index] = flags;
            handedLength_[index] = length;
            pendingValid_ = false;
            if (endOfStream) {
                eosSent_ = true;
                eosPacket_ = nextRenderPacket_;
            }
            ++nextRenderPacket_;
        } else if (status == STATUS_DATA_LATE_ERROR) {
            // The packet began without its data; the data moves on to the next packet.
            ++counters_.RenderPacketsLate;
            ++nextRenderPacket_;
        } else {
            ++counters_.RenderPacketsRefused;
            return;
        }
    }
}

void AudioClient::FillLoopRenderLocked() {
    auto position = Position();
    if (!position) {
        return;
    }
    const uint64_t frames = FramesPerPacket();
    const uint32_t blockAlign = options_.Format.BlockAlign();
    const uint64_t limit = position->first + frames;
    if (loopEnd_ && position->first >= *loopEnd_ + LoopTailFrames()) {
        drained_.store(true, std::memory_order_release);
    }
    if (loopCursor_ < position->first) {
        loopCursor_ = position->first; // played before it was written: heard as silence
    }
    while (loopCursor_ < limit) {
        const uint64_t slot = loopCursor_ % frames;
        const uint64_t chunk = std::min(limit - loopCursor_, frames - slot);
        renderStaging_.resize(chunk * blockAlign);
        const size_t got = PullSourceLocked(renderStaging_.data(), renderStaging_.size());
        if (sourceEnded_ && !loopEnd_) {
            loopEnd_ = loopCursor_ + got / blockAlign;
        }
        WritePacketMemory(PacketAudio(0) + slot * blockAlign, renderStaging_.data(), renderStaging_.size());
        loopCursor_ += chunk;
    }
}

std::optional<ULONG> AudioClient::FetchCapturePacketLocked() {
    ULONG last = 0;
    ULONGLONG startQpc = 0;
    BOOLEAN moreData = FALSE;
    const NTSTATUS status =
        cvsim::acx::GetCapturePacket(stream_, &last, &startQpc, &moreData).value_or(STATUS_NOT_SUPPORTED);
    if (!NT_SUCCESS(status)) {
        ++counters_.CaptureNotReady;
        return std::nullopt;
    }
    if (packetCount_ == 1) {
        return last; // the loop buffer is read by position
    }
    if (captureRead_) {
        const LONG ahead = static_cast<LONG>(last - lastCaptureRead_);
        if (ahead <= 0) {
            return last;
        }
        counters_.CapturePacketsMissed += static_cast<uint64_t>(ahead - 1);
    } else {
        counters_.CapturePacketsMissed += last; // packets are numbered from 0 at prepare
    }
    const uint64_t firstFrame = static_cast<uint64_t>(last) * FramesPerPacket();
    const uint8_t* copy = CopyCaptureLocked(PacketAudio(last % packetCount_), firstFrame, FramesPerPacket());
    if (PacketCopyTornLocked(last)) {
        CountTornLocked(FramesPerPacket());
    } else {
        StoreCaptureLocked(firstFrame, copy, FramesPerPacket());
    }
    ++counters_.CapturePacketsRead;
    lastCaptureRead_ = last;
    captureRead_ = true;
    return last;
}

void AudioClient::ReadLoopCaptureLocked() {
    auto position = Position();
    if (!position || position->first <= loopCursor_) {
        return;
    }
    const uint64_t frames = FramesPerPacket();
    const uint64_t end = position->first;
    if (end - loopCursor_ > frames) {
        counters_.LoopFramesLost += end - loopCursor_ - frames;
        loopCursor_ = end - frames;
    }
    while (loopCursor_ < end) {
        const uint64_t slot = loopCursor_ % frames;
        const uint64_t chunk = std::min(end - loopCursor_, frames - slot);
        const uint8_t* copy =
            CopyCaptureLocked(PacketAudio(0) + slot * options_.Format.BlockAlign(), loopCursor_, chunk);
        if (LoopCopyTornLocked(loopCursor_)) {
            CountTornLocked(chunk);
        } else {
            StoreCaptureLocked(loopCursor_, copy, chunk);
        }
        loopCursor_ += chunk;
    }
}

const uint8_t* AudioClient::CopyCaptureLocked(const uint8_t* packetAudio, uint64_t firstFrame,
                                              size_t frames) {
    const size_t bytes = frames * options_.Format.BlockAlign();
    uint8_t* to =
        captureSink_ && captureDestination_ ? captureDestination_(recordBase_ + firstFrame, frames) : nullptr;
    if (to == nullptr) {
        captureCopy_.resize(bytes);
        to = captureCopy_.data();
    }
    ReadPacketMemory(to, packetAudio, bytes);
    if (captureCopyHook_) {
        captureCopyHook_();
    }
    return to;
}

// The driver moves its current packet to n before it writes the first frame of packet n, so a
// current packet a whole buffer ring ahead of the packet just copied means that packet's buffer may
// have been written during the copy.
bool AudioClient::PacketCopyTornLocked(ULONG packet) const {
    ULONG current = 0;
    if (cvsim::acx::GetCurrentPacket(stream_, &current).value_or(STATUS_UNSUCCESSFUL) != STATUS_SUCCESS) {
        return true; // the clock cannot be read: nothing vouches for the copy
    }
    return static_cast<LONG>(current - packet) >= static_cast<LONG>(packetCount_);
}

// A loop-buffer frame f is overwritten by frame f + FramesPerPacket. In real time the driver may be
// writing up to one engine ms beyond the position it published (in virtual time the client runs
// only between callbacks, so nothing lies beyond it), except in a skip: a skip writes silence over
// up to a whole loop before it publishes its jump, and it happens only when the engine is more
// than the catch-up limit behind the counter. So the copy of frames from firstFrame on is suspect
// when the frames written may include frame firstFrame + FramesPerPacket, or when the engine is that
// far behind and the copy holds frames of an earlier wrap of the loop than the current one (the
// only frames a skip's silence can reach).
bool AudioClient::LoopCopyTornLocked(uint64_t firstFrame) const {
    const std::optional<std::pair<uint64_t, uint64_t>> position = Position();
    ULONG wraps = 0;
    if (!position ||
        cvsim::acx::GetCurrentPacket(stream_, &wraps).value_or(STATUS_UNSUCCESSFUL) != STATUS_SUCCESS) {
        return true; // the clock cannot be read: nothing vouches for the copy
    }
    const uint64_t frames = FramesPerPacket();
    const uint64_t unpublished =
        cvsim::Clock::Mode() == cvsim::TimeMode::Virtual ? 0 : options_.Format.FramesPerMs();
    if (position->first + unpublished > firstFrame + frames) {
        return true;
    }
    const bool earlierWrap = static_cast<LONG>(wraps - static_cast<ULONG>(firstFrame / frames)) > 0;
    const uint64_t now = static_cast<uint64_t>(cvsim::Clock::Counter());
    const uint64_t catchUpCounts = static_cast<uint64_t>(cvsim::Clock::Frequency()) * EngineCatchUpMs / 1000;
    const bool engineFarBehind = now > position->second && now - position->second > catchUpCounts;
    return earlierWrap && engineFarBehind;
}

void AudioClient::CountTornLocked(size_t frames) {
    ++counters_.CaptureTornReads;
    counters_.CaptureTornFrames += frames;
}

void AudioClient::StoreCaptureLocked(uint64_t firstFrame, const uint8_t* data, size_t frames) {
    if (frames == 0) {
        return;
    }
    const uint32_t blockAlign = options_.Format.BlockAlign();
    const uint64_t first = recordBase_ + firstFrame;
    const uint64_t end = first + frames;
    if (captureSink_) {
        captureSink_(first, data, frames);
        recordedFrames_ = std::max(recordedFrames_, end);
        return;
    }
    if (recorded_.size() < end * blockAlign) {
        recorded_.resize(end * blockAlign, 0);
    }
    std::memcpy(recorded_.data() + first * blockAlign, data, frames * blockAlign);
    recordedFrames_ = std::max(recordedFrames_, end);
}

std::optional<std::pair<uint64_t, uint64_t>> AudioClient::Position() const {
    ULONGLONG frames = 0;
    ULONGLONG qpc = 0;
    std::optional<NTSTATUS> status = cvsim::acx::GetPresentationPosition(stream_, &frames, &qpc);
    if (!status || !NT_SUCCESS(*status)) {
        return std::nullopt;
    }
    return std::make_pair(static_cast<uint64_t>(frames), static_cast<uint64_t>(qpc));
}

std::optional<std::pair<ULONG, ULONG>> AudioClient::HwLatency() const {
    ULONG fifo = 0;
    ULONG delay = 0;
    std::optional<NTSTATUS> status = cvsim::acx::GetHwLatency(stream_, &fifo, &delay);
    if (!status || !NT_SUCCESS(*status)) {
        return std::nullopt;
    }
    return std::make_pair(fifo, delay);
}

ClientCounters AudioClient::Counters() const {
    std::lock_guard lock(mutex_);
    ClientCounters counters = counters_;
    counters.Services = servicesCount_.load(std::memory_order_relaxed);
    return counters;
}

std::vector<uint8_t> AudioClient::Recorded() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

uint64_t AudioClient::RecordedFramesSincePrepare() const {
    std::lock_guard lock(mutex_);
    return recordedFrames_ - std::min(recordedFrames_, recordBase_);
}

uint64_t AudioClient::RecordedFrames() const {
    std::lock_guard lock(mutex_);
    return recordedFrames_;
}

} // namespace cvhost
