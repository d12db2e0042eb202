/*
 * Runs both builds of the cable driver in one simulated system and drives them with steps, as the
 * audio stack would. World::State keeps, per build, the driver, its two endpoints and up to eight
 * HostStream records of what the host has done and seen. Each step handler predicts the status the
 * driver must return, compares it, and updates the record only for the outcomes it models. After
 * every step CheckAll compares the records with the driver: verifier reports, position and packet
 * clocks, outstanding MDLs and tagged buffers, and stream summaries from the trace. The first
 * mismatch is kept in Problem and stops every later step.
 */
#include "sim_world.h"

// Driver headers first: the simulation's trace header hides the driver's platform forwarders.
#include "builds/build_identity.h"

#include "offer_reference.h"

#include "audiostack/cable_driver.h"
#include "audiostack/endpoints.h"
#include "audiostack/packet_memory.h"
#include "trace_report.h"

#include <cvsim/acx.h>
#include <cvsim/system.h>
#include <cvsim/trace.h>

#include <ksmedia.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>

#ifndef CV_SIM_MODULE_A
#error "CV_SIM_MODULE_A and CV_SIM_MODULE_B name the two module files"
#endif

namespace cablesim {
namespace {

// Step.Stream is taken modulo this, and Create quietly does nothing once all eight slots of a
// build are held.
constexpr size_t StreamsPerBuild = 8;
constexpr ULONG AllTraceFlags = 0x3;
// What GetCapturePacket must leave in its packet output when it reports STATUS_DEVICE_NOT_READY.
constexpr ULONG NoCapturePacket = 0xFFFFFFFF;
constexpr ULONG EndOfStreamFlag = KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM;
// A stream's summary arrives as four separate trace events; CheckTrace collects them until all
// four are in.
constexpr uint32_t SummaryParts = 4;
// The tag of the buffers the driver allocates itself: packet tables and buffers, capture queues.
constexpr ULONG CableBufferTag = CV_POOL_TAG('V', 'o', 'A', 'd');

// {6d2a1f0e-55aa-4c1b-9e3d-0123456789ab}: a signal-processing mode no cable knows.
constexpr GUID UnknownMode = {0x6d2a1f0e, 0x55aa, 0x4c1b, {0x9e, 0x3d, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab}};

std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

// What the audio stack knows of one stream it holds, and what it saw of it so far.
struct HostStream {
    int Build = 0;
    ACXSTREAM Handle = nullptr;
    bool Capture = false;
    AcceptedFormat Format;
    bool Detached = false; // the device's release took it out of the cable

    PACX_RTPACKET Table = nullptr;
    ULONG Count = 0;
    ULONG PacketSize = 0; // as the table says
    bool Prepared = false;
    bool Running = false;
    // Set by an accepted end of stream. Later render packets must then be refused with
    // STATUS_INVALID_DEVICE_STATE until a prepare, or a stop of an attached stream, clears it.
    bool EosPending = false;
    bool HasCaptureQueue = false; // from a capture stream's prepare to its release or detach

    // Positions: valid once prepared with the packets it has now.
    bool PositionsValid = false;
    // The last position that CheckStream or Run accepted. Every later reading must be at or past
    // it, and equal to it while the stream is not running.
    uint64_t LastFrames = 0;
    uint64_t LastQpc = 0;
    ULONG LastCurrent = 0;
    // The position the last Run published, while the stream has run since.
    bool RunBase = false;
    uint64_t RunFrames = 0;
    uint64_t RunQpc = 0;
    // Set by any packet completion after the last Run. GetCapturePacket may only succeed, and must
    // no longer report not-ready, once it is set.
    bool CompletionSinceRun = false;
    // The last completed packet number. OnCompletion requires each new one to be later, and
    // CheckStream requires the current packet to be past it.
    bool HaveNotified = false;
    ULONG LastNotified = 0;

    // For example, 10 ms at 48 kHz stereo 16-bit is 1920 bytes, which over a block align of 4
    // gives 480 frames. The result is zero while no packets are held.
    uint32_t FramesPerPacket() const { return PacketSize / Format.BlockAlign(); }
};

struct BuildState {
    std::unique_ptr<cvhost::CableDriver> Driver;
    std::optional<cvhost::Endpoint> Render;
    std::optional<cvhost::Endpoint> Capture;
    bool Active = false;
    std::array<std::unique_ptr<HostStream>, StreamsPerBuild> Streams;
    WDFTIMER Timer = nullptr;
    uint64_t LateFiring = 0;            // a firing of Timer that was made late and has not happened yet
    bool RenderEosSincePrepare = false; // the render stream had an end of stream accepted

    // Both endpoints of the prepared device, from one enumeration of its circuits.
    void FindEndpoints() {
        Render.reset();
        Capture.reset();
        for (cvhost::Endpoint& endpoint : cvhost::EnumerateEndpoints(Driver->Device())) {
            std::optional<cvhost::Endpoint>* slot = endpoint.Type == AcxCircuitTypeRender    ? &Render
                                                    : endpoint.Type == AcxCircuitTypeCapture ? &Capture
                                                                                             : nullptr;
            // Only the first endpoint of each circuit type is kept; endpoints of any other type
            // are skipped.
            if (slot != nullptr && !slot->has_value()) {
                *slot = std::move(endpoint);
            }
        }
    }
};

// Orders by build, then by summary number, so both builds can use the same summary numbers at
// once.
struct SummaryKey {
    int Build;
    uint64_t Number;
    bool operator<(const SummaryKey& other) const {
        return Build != other.Build ? Build < other.Build : Number < other.Number;
    }
};

// The values of the parts that came so far, named as the descriptions (which outlive the world) name
// them; a name the parts share (the head) holds the same number in each.
using SummaryValues = std::vector<std::pair<std::string_view, uint64_t>>;
// Parts counts the summary events merged so far; Values holds their values in arrival order.
struct PendingSummary {
    uint32_t Parts = 0;
    SummaryValues Values;
};

} // namespace

struct World::State {
    cvsim::System System;
    cvsim::VerifierRecorder Verifier;
    cvsim::trace::Session Trace{cvreport::CatalogueClassifier()};
    std::array<BuildState, 2> Builds;
    std::map<SummaryKey, PendingSummary> Summaries;
    // The first failure message; Fail never overwrites it. A non-empty Problem makes every later
    // step, Reset and check return false.
    std::string Problem;
    // True only while Faulted runs its one call, so an injected STATUS_INSUFFICIENT_RESOURCES
    // passes any expectation.
    bool FaultArmed = false;
    Coverage Covered;

    // Always returns false, so handlers can write return Fail(...) or ok || Fail(...).
    bool Fail(const std::string& message) {
        if (Problem.empty()) {
            Problem = message;
        }
        return false;
    }

    // Counts every checked call and every failing status, whether the status was expected or not.
    // The message lists all allowed statuses joined by "or".
    bool ExpectStatus(const char* call, NTSTATUS got, std::initializer_list<NTSTATUS> allowed) {
        ++Covered.CallsChecked;
        Covered.Refusals += NT_SUCCESS(got) ? 0 : 1;
        for (NTSTATUS status : allowed) {
            if (got == status) {
                return true;
            }
        }
        if (FaultArmed && got == STATUS_INSUFFICIENT_RESOURCES) {
            return true;
        }
        std::string expected;
        for (NTSTATUS status : allowed) {
            expected += (expected.empty() ? "" : " or ") + Hex(status);
        }
        return Fail(std::string(call) + " returned " + Hex(got) + ", expected " + expected);
    }

    // Null for an empty slot; the stream index is reduced modulo StreamsPerBuild.
    HostStream* StreamAt(const Step& step) {
        return Builds[step.Build].Streams[step.Stream % StreamsPerBuild].get();
    }

    // ---- Steps ----

    // Opens a stream as the audio stack would with a malformed or well-formed offer (offerSeed 0:
    // the first supported format; wellFormed: format number offerSeed); *created names its entry.
    bool Create(BuildState& build, int buildIndex, uint32_t offerSeed, bool capture, uint32_t modeChoice,
                bool wellFormed = false, size_t* created = nullptr) {
        // The first free slot: a created stream is stored there, and its index is what created
        // reports.
        size_t free = StreamsPerBuild;
        for (size_t i = 0; i < StreamsPerBuild; ++i) {
            if (!build.Streams[i]) {
                free = i;
                break;
            }
        }
        // A full table, or a device without both endpoints, makes the step do nothing, so any
        // subset of steps can be replayed.
        if (free == StreamsPerBuild || !build.Render || !build.Capture) {
            return true;
        }
        std::vector<uint8_t> wave;
        if (wellFormed) {
            // Bit 8 of offerSeed picks the extensible layout; CableFormatOffer reduces the rest
            // modulo 24.
            wave = CableFormatOffer(offerSeed, (offerSeed & 0x100) != 0);
        } else if (offerSeed == 0) {
            // 48 kHz stereo 16-bit, extensible.
            Random fixed(0);
            // The same seed each time makes the drawn sequence, and so the chosen format, the same
            // in every run.
            do {
                wave = MakeWaveFormat(fixed);
            } while (!ExpectedMatch(wave));
        } else {
            Random offerRandom(offerSeed);
            wave = MakeWaveFormat(offerRandom);
        }
        const std::optional<AcceptedFormat> expected = ExpectedMatch(wave);
        const GUID* mode = nullptr;
        // Choices 0 to 3 give the default mode, 4 raw, 5 communications, 6 no mode at all and 7 a
        // mode no cable knows.
        switch (modeChoice % 8) {
            case 4:
                mode = &AUDIO_SIGNALPROCESSINGMODE_RAW;
                break;
            case 5:
                mode = &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS;
                break;
            case 6:
                break;
            case 7:
                mode = &UnknownMode;
                break;
            default:
                mode = &AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
                break;
        }
        const cvhost::Endpoint& endpoint = capture ? *build.Capture : *build.Render;
        const cvhost::EndpointPin* pin = endpoint.StreamingPin();
        const std::vector<uint8_t> descriptor = cvsim::acx::DescriptorFor(std::span<const uint8_t>(wave));
        const cvsim::acx::CreateStreamResult result = cvsim::acx::CreateStream(
            endpoint.Circuit, pin != nullptr ? pin->Handle : nullptr, descriptor, mode);

        // Detached streams were taken out of the cable by a device release, so they do not count
        // toward its limits.
        size_t attachedCaptures = 0;
        bool attachedRender = false;
        for (const auto& stream : build.Streams) {
            if (stream && !stream->Detached) {
                attachedCaptures += stream->Capture ? 1 : 0;
                attachedRender = attachedRender || !stream->Capture;
            }
        }
        // The first rule that applies wins. For example, a capture offer in communications mode on
        // an active device that already holds four attached captures expects STATUS_DEVICE_BUSY.
        // The same offer on render expects STATUS_NOT_SUPPORTED. An offer that ExpectedMatch
        // refuses expects STATUS_NO_MATCH whatever the mode or the device state.
        NTSTATUS want = STATUS_SUCCESS;
        if (!expected) {
            want = STATUS_NO_MATCH;
        } else if (mode == nullptr) {
            want = STATUS_NOT_SUPPORTED;
        } else if (!build.Active) {
            want = STATUS_DEVICE_BUSY;
        } else if (mode == &UnknownMode || (!capture && mode == &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS)) {
            want = STATUS_NOT_SUPPORTED;
        } else if (capture ? attachedCaptures >= 4 : attachedRender) {
            want = STATUS_DEVICE_BUSY;
        }
        // The circuits of a released device are gone; the audio stack may still hold their handles.
        if (!build.Active && result.Status == STATUS_INVALID_HANDLE) {
            return true;
        }
        if (!ExpectStatus("create stream", result.Status, {want})) {
            return false;
        }
        if (!NT_SUCCESS(result.Status)) {
            return true;
        }
        auto stream = std::make_unique<HostStream>();
        stream->Build = buildIndex;
        stream->Handle = result.Stream;
        stream->Capture = capture;
        // The host runs the stream in the format the reference matcher derived from the offer, not
        // in anything read back from the driver.
        stream->Format = *expected;
        HostStream* raw = stream.get();
        // The listener holds a raw pointer to the entry; Delete removes the listener before the
        // entry is reset.
        cvsim::acx::SetPacketCompleteListener(
            result.Stream,
            [this, raw](const cvsim::acx::PacketCompletion& completion) { OnCompletion(*raw, completion); });
        // A new render stream starts with no end of stream accepted, which keeps render frame
        // conservation exact.
        if (!capture) {
            build.RenderEosSincePrepare = false;
        }
        build.Streams[free] = std::move(stream);
        if (created != nullptr) {
            *created = free;
        }
        return true;
    }

    // Checks each notification as it happens: it may come only on a running stream, never stamped
    // after the current counter, and always for a later packet than the last one.
    void OnCompletion(HostStream& stream, const cvsim::acx::PacketCompletion& completion) {
        const ULONG packet = static_cast<ULONG>(completion.Packet);
        if (!stream.Running) {
            Fail("packet " + std::to_string(packet) + " completed on a stream that is not running");
            return;
        }
        if (completion.QpcCompletion > static_cast<ULONG64>(cvsim::Clock::Counter())) {
            Fail("packet completion time lies in the future");
        }
        // The signed difference keeps the order across ULONG wrap: after packet 0xFFFFFFFF, packet
        // 0 differs by 1 and is accepted.
        if (stream.HaveNotified && static_cast<int32_t>(packet - stream.LastNotified) <= 0) {
            Fail("packet " + std::to_string(packet) + " notified after packet " +
                 std::to_string(stream.LastNotified));
        }
        stream.HaveNotified = true;
        stream.LastNotified = packet;
        stream.CompletionSinceRun = true;
        ++Covered.Notifications;
    }

    // Packets are freed first, as the audio stack does. The record is dropped whatever the delete
    // returns, and the delete must succeed even for detached streams.
    bool Delete(BuildState& build, size_t index) {
        HostStream& stream = *build.Streams[index];
        if (stream.Table != nullptr) {
            cvsim::acx::FreeRtPackets(stream.Handle, stream.Table, stream.Count);
            ForgetPackets(stream);
        }
        cvsim::acx::SetPacketCompleteListener(stream.Handle, {});
        const NTSTATUS status = cvsim::acx::DeleteStream(stream.Handle);
        build.Streams[index].reset();
        return ExpectStatus("delete stream", status, {STATUS_SUCCESS});
    }

    // A detached stream keeps its pending end of stream; only an attached stream loses it on
    // stopping.
    static void Stop(HostStream& stream) {
        stream.Running = false;
        stream.RunBase = false;
        if (!stream.Detached) {
            stream.EosPending = false;
        }
    }

    // Without packets the stream is stopped and unprepared, and CheckStream stops reading its
    // position until the next prepare.
    static void ForgetPackets(HostStream& stream) {
        Stop(stream);
        stream.Table = nullptr;
        stream.Count = 0;
        stream.PacketSize = 0;
        stream.Prepared = false;
        stream.PositionsValid = false;
    }

    bool Allocate(BuildState& build, HostStream& stream, const Step& step) {
        // Choices 0 to 2 ask for two packets and choices 3 and 4 for one. The counts of choices 5
        // to 7 (0, 3 and all-ones) must be refused.
        static const ULONG counts[] = {2, 2, 2, 1, 1, 0, 3, 0xFFFFFFFF};
        const ULONG count = counts[step.A % 8];
        const uint32_t blockAlign = stream.Format.BlockAlign();
        // Exact for the three accepted rates. For example, at 48 kHz stereo 16-bit the block align
        // is 4, one millisecond is 192 bytes and one second 192000. Case 4 then asks for 188
        // bytes, case 5 for 192004 and case 6 for 1921, all of which must be refused.
        const uint32_t oneMs = blockAlign * (stream.Format.SampleRate / 1000);
        const uint32_t oneSecond = blockAlign * stream.Format.SampleRate;
        ULONG size = 0;
        switch (step.B % 10) {
            case 0:
            case 1:
                size = oneMs * 10;
                break;
            case 2:
                size = oneMs;
                break;
            case 3:
                size = oneSecond;
                break;
            case 4:
                size = oneMs - blockAlign;
                break;
            case 5:
                size = oneSecond + blockAlign;
                break;
            case 6:
                size = oneMs * 10 + 1;
                break;
            case 7:
                size = 0;
                break;
            case 8:
                // A whole number of frames, from one up to two seconds' worth, so about half of
                // these sizes are over the one-second limit.
                size = blockAlign * (1 + step.C % (2 * stream.Format.SampleRate));
                break;
            default:
                size = step.C;
                break;
        }
        NTSTATUS want = STATUS_SUCCESS;
        // A detached stream or a released device is refused for its state before any parameter is
        // looked at. A second allocation without a free in between is refused as a bad parameter.
        if (stream.Detached || !build.Active) {
            want = STATUS_INVALID_DEVICE_STATE;
        } else if (stream.Table != nullptr || (count != 1 && count != 2) || size == 0 ||
                   size % blockAlign != 0 || size < oneMs || size > oneSecond) {
            want = STATUS_INVALID_PARAMETER;
        }
        PACX_RTPACKET table = nullptr;
        const NTSTATUS status =
            cvsim::acx::AllocateRtPackets(stream.Handle, count, size, &table).value_or(STATUS_NOT_SUPPORTED);
        if (!ExpectStatus("allocate packets", status, {want})) {
            return false;
        }
        if (!NT_SUCCESS(status)) {
            // A refused allocation must leave the table output null.
            return table == nullptr || Fail("a failed allocation returned a packet table");
        }
        // The packet size a one-packet stream is rounded to: a whole number of pages and frames.
        uint64_t rounded = size;
        // Two packets keep the size asked for. One packet is rounded up to a multiple of the least
        // common multiple of the page size and the block align. For example, 24 kHz stereo 24-bit
        // asks for 1440 bytes for 10 ms. Neither 4096 nor 8192 is a multiple of 6, but 12288 is,
        // so the packet must be 12288 bytes.
        if (count == 1) {
            uint64_t lcm = 4096;
            while (lcm % blockAlign != 0) {
                lcm += 4096;
            }
            rounded = (size + lcm - 1) / lcm * lcm;
        }
        for (ULONG i = 0; i < count; ++i) {
            const ACX_RTPACKET& packet = table[i];
            const ULONG bufferBytes = static_cast<ULONG>(packet.RtPacketBuffer.u.MdlType.BufferLength);
            // Each packet's buffer must be whole pages, must hold the packet at its offset, and
            // must waste less than a page.
            if (packet.RtPacketSize != rounded || bufferBytes % 4096 != 0 ||
                packet.RtPacketOffset + packet.RtPacketSize > bufferBytes ||
                bufferBytes - packet.RtPacketSize >= 4096) {
                return Fail("packet " + std::to_string(i) + " of " + std::to_string(size) +
                            " bytes has size " + std::to_string(packet.RtPacketSize) + " at offset " +
                            std::to_string(packet.RtPacketOffset) + " in " + std::to_string(bufferBytes));
            }
            if (count == 2 && i == 0 && packet.RtPacketOffset + packet.RtPacketSize != bufferBytes) {
                return Fail("packet 0 of two does not end on its buffer's end");
            }
        }
        // A fresh table is unprepared, so positions are not checked until Prepare.
        stream.Table = table;
        stream.Count = count;
        stream.PacketSize = static_cast<ULONG>(rounded);
        stream.Prepared = false;
        stream.PositionsValid = false;
        return true;
    }

    bool Free(HostStream& stream, uint32_t choice) {
        if (stream.Table == nullptr) {
            return true;
        }
        // Choice 0 frees with the stream's own table and count, choice 1 with the other count (1
        // and 2 swap), and choice 2 with a zeroed two-entry table the driver never gave out.
        const bool matching = choice % 3 == 0;
        PACX_RTPACKET table = stream.Table;
        ULONG count = stream.Count;
        std::vector<ACX_RTPACKET> other(2);
        if (choice % 3 == 1) {
            count = 3 - count;
        } else if (choice % 3 == 2) {
            table = other.data();
        }
        cvsim::acx::FreeRtPackets(stream.Handle, table, count);
        // Only a matching free forgets the packets. After a mismatched free the host keeps the
        // table, so CheckAll's ledger still expects its MDLs and buffers.
        if (matching) {
            ForgetPackets(stream);
        } else {
            Stop(stream);
        }
        return true;
    }

    // A second prepare of a prepared stream must succeed but leaves positions and notifications as
    // they were.
    bool Prepare(BuildState& build, HostStream& stream) {
        NTSTATUS want = STATUS_SUCCESS;
        if (stream.Detached || !build.Active || stream.Table == nullptr) {
            want = STATUS_INVALID_DEVICE_STATE;
        }
        // Read before the call, because a first prepare sets the position to zero frames at this
        // time.
        const uint64_t now = static_cast<uint64_t>(cvsim::Clock::Counter());
        const NTSTATUS status = cvsim::acx::PrepareHardware(stream.Handle).value_or(STATUS_NOT_SUPPORTED);
        if (!ExpectStatus("prepare", status, {want})) {
            return false;
        }
        if (NT_SUCCESS(status) && !stream.Prepared) {
            stream.Prepared = true;
            // Only a capture stream gets a queue, and CheckAll counts one more tagged buffer for
            // it from here on.
            stream.HasCaptureQueue = stream.Capture;
            stream.PositionsValid = true;
            stream.LastFrames = 0;
            stream.LastQpc = now;
            stream.LastCurrent = 0;
            stream.HaveNotified = false;
            stream.EosPending = false;
            if (!stream.Capture) {
                build.RenderEosSincePrepare = false;
            }
        }
        return true;
    }

    bool Run(BuildState& build, HostStream& stream) {
        NTSTATUS want = STATUS_SUCCESS;
        if (stream.Detached || !build.Active || !stream.Prepared || stream.Table == nullptr) {
            want = STATUS_INVALID_DEVICE_STATE;
        }
        const NTSTATUS status = cvsim::acx::Run(stream.Handle).value_or(STATUS_NOT_SUPPORTED);
        if (!ExpectStatus("run", status, {want})) {
            return false;
        }
        // A run of a stream that is already running changes nothing in the host's view.
        if (!NT_SUCCESS(status) || stream.Running) {
            return true;
        }
        stream.Running = true;
        stream.CompletionSinceRun = false;
        // The build's timer is taken once, from the last timer start the clock recorded, right
        // after the build's first successful run. InjectLateness needs it.
        if (build.Timer == nullptr) {
            const std::vector<cvsim::TimerStartRecord> starts = cvsim::Clock::TimerStarts();
            if (!starts.empty()) {
                build.Timer = starts.back().Timer;
            }
        }
        // Run publishes the position it starts from, at the time of the call; a capture stream
        // stopped inside a packet first pads it to its end.
        ULONGLONG frames = 0;
        ULONGLONG qpc = 0;
        cvsim::acx::GetPresentationPosition(stream.Handle, &frames, &qpc);
        if (qpc != static_cast<ULONGLONG>(cvsim::Clock::Counter())) {
            return Fail("run published a position time other than the time of the call");
        }
        // Render must resume exactly where it stopped. Capture may only move forward to the next
        // packet boundary. With 480 frames per packet, a stop at 700 frames must resume at 960
        // (260 frames padded), and a stop at 960 must stay at 960.
        const uint64_t padded = frames - stream.LastFrames;
        if (frames < stream.LastFrames || (!stream.Capture && padded != 0) ||
            (stream.Capture && padded >= stream.FramesPerPacket()) ||
            (frames % stream.FramesPerPacket() != 0 && stream.Capture)) {
            return Fail("run moved the position from " + std::to_string(stream.LastFrames) + " to " +
                        std::to_string(frames));
        }
        // The position Run published becomes the base for CheckStream's ahead and behind bounds.
        stream.LastFrames = frames;
        stream.LastQpc = qpc;
        stream.RunBase = true;
        stream.RunFrames = frames;
        stream.RunQpc = qpc;
        return true;
    }

    bool SetRenderPacket(BuildState& build, HostStream& stream, const Step& step) {
        if (stream.Capture) {
            // A capture stream must report no such callback at all; nothing else is checked for
            // it.
            return cvsim::acx::SetRenderPacket(stream.Handle, 0, 0, 0) == std::nullopt ||
                   Fail("a capture stream has a set-render-packet callback");
        }
        ULONG current = 0;
        cvsim::acx::GetCurrentPacket(stream.Handle, &current);
        // Offsets from the current packet: 0 twice, +1 three times, +2, -1, INT32_MIN, a random
        // 32-bit value from the top half of D, and -3.
        static const int64_t offsets[] = {0, 0, 1, 1, 1, 2, -1, INT32_MIN, 0, -3};
        int64_t offset = offsets[step.A % 10];
        if (step.A % 10 == 8) {
            offset = static_cast<int32_t>(step.D >> 32);
        }
        // Unsigned arithmetic wraps, so a negative offset names a packet behind the current one.
        const ULONG packet = static_cast<ULONG>(current + static_cast<ULONG>(offset));
        ULONG flags = 0;
        // Choice 6 sets end of stream, choice 7 an odd flag value built from the high bits of B,
        // and every other choice no flags.
        if (step.B % 8 == 6) {
            flags = EndOfStreamFlag;
        } else if (step.B % 8 == 7) {
            flags = (step.B >> 3) | 1u;
        }
        const ULONG blockAlign = stream.Format.BlockAlign();
        ULONG length = 0;
        // The length matters only with end of stream: none, one packet, one frame over a packet, 1
        // to 64 frames, one byte short of a frame, or a raw value.
        switch (step.C % 6) {
            case 0:
                length = 0;
                break;
            case 1:
                length = stream.PacketSize;
                break;
            case 2:
                length = stream.PacketSize + blockAlign;
                break;
            case 3:
                length = blockAlign * (1 + (step.C >> 3) % 64);
                break;
            case 4:
                length = blockAlign - 1;
                break;
            default:
                length = step.C >> 3;
                break;
        }
        // The content is written even when the call is expected to be refused; the packet number
        // is reduced to a table index.
        if (stream.Table != nullptr) {
            FillPacket(stream, packet % stream.Count, step.D);
        }

        // The engine has begun the current packet once it played a frame of it since the run: the
        // position then lies inside the packet (a packet whose last frame was played is complete).
        ULONGLONG frames = 0;
        ULONGLONG qpc = 0;
        cvsim::acx::GetPresentationPosition(stream.Handle, &frames, &qpc);
        const bool begun = stream.Running && stream.RunBase && frames > stream.RunFrames &&
                           stream.FramesPerPacket() != 0 && frames % stream.FramesPerPacket() != 0;

        NTSTATUS want = STATUS_SUCCESS;
        // For example, with two packets and current packet 5: packet 5 is accepted unless the
        // engine has begun it, 6 is accepted, 7 is an overrun and 4 is late.
        const int32_t ahead = static_cast<int32_t>(packet - current);
        if (stream.Detached || !build.Active || stream.Table == nullptr || !stream.Prepared ||
            stream.EosPending) {
            want = STATUS_INVALID_DEVICE_STATE;
        } else if (flags != 0 && flags != EndOfStreamFlag) {
            want = STATUS_INVALID_PARAMETER;
        } else if (flags == EndOfStreamFlag && (length > stream.PacketSize || length % blockAlign != 0)) {
            want = STATUS_INVALID_PARAMETER;
        } else if (ahead < 0 || (ahead == 0 && begun)) {
            want = STATUS_DATA_LATE_ERROR;
        } else if (static_cast<uint32_t>(ahead) >= stream.Count) {
            want = STATUS_DATA_OVERRUN;
        }
        const NTSTATUS status =
            cvsim::acx::SetRenderPacket(stream.Handle, packet, flags, length).value_or(STATUS_NOT_SUPPORTED);
        const bool ok = ExpectStatus("set render packet", status, {want});
        if (!ok) {
            return false;
        }
        // An accepted end of stream blocks later packets until a prepare or a stop. It also
        // relaxes CheckSummary's render conservation to at most the frames played.
        if (status == STATUS_SUCCESS && flags == EndOfStreamFlag) {
            stream.EosPending = true;
            build.RenderEosSincePrepare = true;
        }
        return true;
    }

    // Render content: random bytes, full scale, NaN, infinities or silence in the stream's format.
    static void FillPacket(HostStream& stream, ULONG index, uint64_t content) {
        const ACX_RTPACKET& packet = stream.Table[index];
        auto* audio = static_cast<uint8_t*>(packet.RtPacketBuffer.u.MdlType.Mdl->MappedSystemVa) +
                      packet.RtPacketOffset;
        const uint32_t bytesPerSample = stream.Format.BytesPerSample;
        // The packet is built in a local buffer and copied with one WritePacketMemory call; bytes
        // after the last whole sample stay zero.
        std::vector<uint8_t> bytes(packet.RtPacketSize, 0);
        // Seeded from the step's D, so a replay writes the same content.
        Random random(content);
        const uint32_t pattern = random.Below(5);
        for (ULONG offset = 0; offset + bytesPerSample <= packet.RtPacketSize; offset += bytesPerSample) {
            uint32_t sample = 0;
            switch (pattern) {
                case 0:
                    sample = static_cast<uint32_t>(random.Next());
                    break;
                case 1: // alternating full-scale extremes, whatever the sample width
                    // For example, 2-byte samples shift by 16, giving 0x7FFF and 0x8000.
                    sample = (offset / bytesPerSample) % 2 == 0 ? 0x7FFFFFFFu >> (32 - 8 * bytesPerSample)
                                                                : 0x80000000u >> (32 - 8 * bytesPerSample);
                    break;
                case 2: // quiet NaN, or its bit pattern in a PCM stream
                    sample = 0x7FC00000u;
                    break;
                case 3: // +inf and -inf
                    sample = (offset / bytesPerSample) % 2 == 0 ? 0x7F800000u : 0xFF800000u;
                    break;
                default:
                    sample = 0;
                    break;
            }
            // On the little-endian target this copies the low bytesPerSample bytes of the 32-bit
            // pattern, so the float patterns arrive whole only in 4-byte formats.
            std::memcpy(bytes.data() + offset, &sample, bytesPerSample);
        }
        cvhost::WritePacketMemory(audio, bytes.data(), bytes.size());
    }

    bool GetCapturePacket(HostStream& stream) {
        ULONG packet = 0;
        ULONGLONG qpc = 0;
        // more starts TRUE, so a successful call must have cleared it.
        BOOLEAN more = TRUE;
        const std::optional<NTSTATUS> status =
            cvsim::acx::GetCapturePacket(stream.Handle, &packet, &qpc, &more);
        if (!stream.Capture) {
            return !status || Fail("the render stream has a get-capture-packet callback");
        }
        if (!status) {
            return Fail("a capture stream has no get-capture-packet callback");
        }
        // Not-ready must report no packet and time zero. It is wrong once a packet has completed
        // since the last run.
        if (*status == STATUS_DEVICE_NOT_READY) {
            if (packet != NoCapturePacket || qpc != 0) {
                return Fail("get-capture-packet not ready but returned packet " + std::to_string(packet));
            }
            if (stream.Running && stream.CompletionSinceRun) {
                return Fail("get-capture-packet not ready although a packet completed since run");
            }
            return true;
        }
        if (!ExpectStatus("get capture packet", *status, {STATUS_SUCCESS})) {
            return false;
        }
        if (!stream.Running || !stream.CompletionSinceRun) {
            return Fail("get-capture-packet succeeded before a packet completed in this run");
        }
        ULONG current = 0;
        cvsim::acx::GetCurrentPacket(stream.Handle, &current);
        // The packet reported must be the one just before the current packet, with more FALSE and
        // its time within the run.
        if (current - packet != 1 || more != FALSE) {
            return Fail("last capture packet " + std::to_string(packet) + " with current packet " +
                        std::to_string(current));
        }
        if (qpc > static_cast<ULONGLONG>(cvsim::Clock::Counter()) || qpc < stream.RunQpc) {
            return Fail("capture packet start time outside the run");
        }
        return true;
    }

    bool LatencyAndDrm(HostStream& stream, uint32_t choice) {
        // fifo starts at 1 so that the check proves the call wrote zero. The expected delay is
        // 10000 at 48 kHz and 30000 at the other rates.
        ULONG fifo = 1;
        ULONG delay = 0;
        const NTSTATUS latency =
            cvsim::acx::GetHwLatency(stream.Handle, &fifo, &delay).value_or(STATUS_NOT_SUPPORTED);
        if (!ExpectStatus("hardware latency", latency, {STATUS_SUCCESS})) {
            return false;
        }
        if (fifo != 0 || delay != (stream.Format.SampleRate == 48000 ? 10000u : 30000u)) {
            return Fail("hardware latency " + std::to_string(fifo) + ", " + std::to_string(delay));
        }
        ACXDRMRIGHTS rights{};
        // Choice modulo 4: 0 sets no rights, 1 sets copy protection, 2 disables digital output and
        // 3 passes no rights at all. Only choices 1 and 2 must be refused, and the content id is
        // the raw choice.
        rights.CopyProtect = choice % 4 == 1 ? 1 : 0;
        rights.DigitalOutputDisable = choice % 4 == 2 ? 1 : 0;
        const bool refused = rights.CopyProtect != 0 || rights.DigitalOutputDisable != 0;
        const NTSTATUS drm =
            cvsim::acx::AssignDrmContentId(stream.Handle, choice, choice % 4 == 3 ? nullptr : &rights)
                .value_or(STATUS_NOT_SUPPORTED);
        return ExpectStatus("DRM content id", drm, {refused ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS});
    }

    bool InjectLateness(BuildState& build, uint64_t counts) {
        // There is nothing to make late before the build's first successful run has named its
        // timer.
        if (build.Timer == nullptr) {
            return true;
        }
        // The lateness applies to the timer's next firing. A zero amount is passed on but not
        // recorded, so LatePending ignores it.
        const uint64_t next = cvsim::Clock::TimerFiringCount(build.Timer) + 1;
        cvsim::Clock::InjectLateness(build.Timer, next, static_cast<LONGLONG>(counts));
        if (counts > 0) {
            build.LateFiring = next;
        }
        return true;
    }

    bool ReleaseDevice(BuildState& build) {
        if (!build.Active) {
            return true;
        }
        // The host view is updated whatever the status. Every held stream is detached, stopped and
        // unprepared but keeps its table and PositionsValid, so the ledger still expects its MDLs
        // and its position must stand still.
        const NTSTATUS status = build.Driver->ReleaseHardware();
        build.Active = false;
        for (auto& stream : build.Streams) {
            if (stream) {
                stream->Detached = true;
                stream->Running = false;
                stream->RunBase = false;
                stream->Prepared = false;
                stream->HasCaptureQueue = false;
            }
        }
        return ExpectStatus("device release", status, {STATUS_SUCCESS});
    }

    bool PrepareDevice(BuildState& build) {
        if (build.Active) {
            return true;
        }
        // Circuits are enumerated afresh because those of the released device are gone; streams
        // held from before stay detached.
        const NTSTATUS status = build.Driver->PrepareHardware();
        if (!ExpectStatus("device prepare", status, {STATUS_SUCCESS})) {
            return false;
        }
        build.Active = true;
        build.FindEndpoints();
        return (build.Render && build.Capture) || Fail("a prepared device has no render or capture circuit");
    }

    bool Faulted(const Step& step) {
        BuildState& build = Builds[step.Build];
        HostStream* stream = StreamAt(step);
        // Arms a failure of the A-th fallible call (1 to 8) and runs one create, allocate or
        // prepare. It then counts the failures actually injected and disarms, so later steps run
        // unfaulted.
        const uint64_t injectedBefore = cvsim::Faults::InjectedFailures();
        cvsim::Faults::FailNthOfAny(step.A, STATUS_INSUFFICIENT_RESOURCES);
        FaultArmed = true;
        bool ok = true;
        switch (step.B % 3) {
            case 0:
                // Offer seed D|1 is odd, so it is never 0 and never the fixed first-format path;
                // mode choice 0 is the default mode.
                ok = Create(build, step.Build, static_cast<uint32_t>(step.D) | 1u, (step.C & 1) != 0, 0);
                break;
            case 1:
                ok = stream == nullptr ||
                     Allocate(build, *stream, Step{StepKind::AllocatePackets, 0, 0, 0, 0, 0, 0});
                break;
            default:
                ok = stream == nullptr || Prepare(build, *stream);
                break;
        }
        Covered.FaultsInjected += cvsim::Faults::InjectedFailures() - injectedBefore;
        cvsim::Faults::Clear();
        FaultArmed = false;
        return ok;
    }

    // Every stream of both builds closed as the audio stack closes it, with the invariants checked.
    bool CloseEveryStream() {
        if (!Problem.empty()) {
            return false;
        }
        for (BuildState& build : Builds) {
            for (size_t i = 0; i < StreamsPerBuild; ++i) {
                if (build.Streams[i] && !Delete(build, i)) {
                    return false;
                }
            }
        }
        return CheckAll();
    }

    // ---- Invariants ----

    bool LatePending(const BuildState& build) const {
        // No late firing is outstanding before one was recorded, or while the build has no timer.
        if (build.LateFiring == 0 || build.Timer == nullptr) {
            return false;
        }
        // Asked after every step: a count, not a copy of the firing history.
        return cvsim::Clock::TimerFiringCount(build.Timer) < build.LateFiring;
    }

    bool CheckStream(HostStream& stream, bool latePending) {
        // Streams without valid positions are skipped. For the rest the position is read back and
        // checked against the last accepted one, the packet clock, the last notification and,
        // since Run, the clock's own bounds.
        if (!stream.PositionsValid) {
            return true;
        }
        const uint64_t now = static_cast<uint64_t>(cvsim::Clock::Counter());
        const uint64_t frequency = static_cast<uint64_t>(cvsim::Clock::Frequency());
        ULONGLONG frames = 0;
        ULONGLONG qpc = 0;
        const NTSTATUS position =
            cvsim::acx::GetPresentationPosition(stream.Handle, &frames, &qpc).value_or(STATUS_NOT_SUPPORTED);
        ULONG current = 0;
        const NTSTATUS currentStatus =
            cvsim::acx::GetCurrentPacket(stream.Handle, &current).value_or(STATUS_NOT_SUPPORTED);
        if (!ExpectStatus("presentation position", position, {STATUS_SUCCESS}) ||
            !ExpectStatus("current packet", currentStatus, {STATUS_SUCCESS})) {
            return false;
        }
        // Written only for a failure: checks run after every step.
        const auto where = [&] {
            return " (frames " + std::to_string(frames) + " at " + std::to_string(qpc) + ", before " +
                   std::to_string(stream.LastFrames) + " at " + std::to_string(stream.LastQpc) + ", now " +
                   std::to_string(now) + ")";
        };
        if (qpc > now) {
            return Fail("position time lies in the future" + where());
        }
        if (frames < stream.LastFrames || qpc < stream.LastQpc) {
            return Fail("position went backwards" + where());
        }
        if (!stream.Running && frames != stream.LastFrames) {
            return Fail("position moved while the stream was not running" + where());
        }
        // The packet clock: the position is always the packets completed times the packet's frames
        // plus the frames of the packet in progress.
        if (static_cast<ULONG>(frames / stream.FramesPerPacket()) != current) {
            return Fail("current packet " + std::to_string(current) + " does not match " +
                        std::to_string(frames) + " frames of " + std::to_string(stream.FramesPerPacket()) +
                        " per packet");
        }
        // The current packet must be past the last notified one, using the same wrap-safe
        // difference as OnCompletion.
        if (stream.HaveNotified && static_cast<int32_t>(current - stream.LastNotified) < 1) {
            return Fail("packet " + std::to_string(stream.LastNotified) +
                        " was notified but the current packet is " + std::to_string(current));
        }
        if (stream.RunBase) {
            const uint64_t rate = stream.Format.SampleRate;
            const uint64_t played = frames - stream.RunFrames;
            // Never ahead of the clock: frames since run fit in the time since run (one frame's slack
            // for the rounding of frame times).
            if (played * frequency > (qpc - stream.RunQpc) * rate + frequency) {
                return Fail("position ahead of its time" + where());
            }
            // And never behind it by more than the millisecond a joining stream waits plus the one in
            // progress, unless a late timer firing is still to come.
            const uint64_t elapsedFrames = (now - stream.RunQpc) * rate / frequency;
            // For example, 10 ms after run at 48 kHz, 480 frames have elapsed and at least 384
            // must have played.
            if (!latePending && played + 2 * rate / 1000 < elapsedFrames) {
                return Fail("position fell behind the clock: " + std::to_string(played) +
                            " frames played in " + std::to_string(elapsedFrames) + where());
            }
        }
        // The reading becomes the baseline for the next check.
        stream.LastFrames = frames;
        stream.LastQpc = qpc;
        stream.LastCurrent = current;
        ++Covered.PositionChecks;
        return true;
    }

    bool CheckSummary(int build, const SummaryValues& v) {
        // A value absent from the summary reads as zero.
        auto get = [&](std::string_view name) {
            auto it =
                std::find_if(v.begin(), v.end(), [&](const auto& value) { return value.first == name; });
            return it == v.end() ? uint64_t{0} : it->second;
        };
        const uint64_t slot = get("Slot");
        const uint64_t frames = get("PresentationFrames");
        const auto where = [&] {
            return " in the slot " + std::to_string(slot) + " summary of build " + std::to_string(build) +
                   " (serial " + std::to_string(get("SerialNumber")) + ")";
        };
        if (get("FifoOverflowFrames") != 0) {
            return Fail("the capture queue overflowed" + where());
        }
        // Slot 0 is a render summary; any other slot is a capture summary.
        if (slot == 0) {
            const uint64_t accounted =
                get("RenderFramesRead") + get("RenderFramesMissing") + get("SkippedFrames");
            const bool ended = Builds[build].RenderEosSincePrepare;
            // Frames read, missing and skipped must add up to the frames played. After an accepted
            // end of stream they may fall short but must never exceed them.
            if (ended ? accounted > frames : accounted != frames) {
                return Fail("render frames not conserved: " + std::to_string(frames) + " played, " +
                            std::to_string(accounted) + " read, missing or skipped" + where());
            }
            if (get("SilentFramesRead") > get("RenderFramesRead") ||
                get("LoopBufferFramesRead") > get("RenderFramesRead")) {
                return Fail("silent or loop frames exceed the frames read" + where());
            }
        } else {
            const uint64_t written = get("CaptureFramesWritten");
            // Written, skipped and padded frames must add up to the frames recorded. Silent plus
            // non-silent frames must equal written frames, and underrun plus drain frames may not
            // exceed them.
            if (written + get("SkippedFrames") + get("PartialPacketFramesPadded") != frames) {
                return Fail("capture frames not conserved: " + std::to_string(frames) + " recorded, " +
                            std::to_string(written) + " written, " + std::to_string(get("SkippedFrames")) +
                            " skipped, " + std::to_string(get("PartialPacketFramesPadded")) + " padded" +
                            where());
            }
            if (get("CaptureSilentFrames") + get("CaptureNonSilentFrames") != written ||
                get("CaptureUnderrunFrames") + get("CaptureDrainFrames") > written) {
                return Fail("capture frame counters disagree" + where());
            }
        }
        return true;
    }

    bool CheckTrace() {
        // TakeEvents drains the session, so each event is matched once; unfinished summaries wait
        // in Summaries across calls.
        for (const cvsim::trace::TraceEvent& event : Trace.TakeEvents()) {
            // Every event must match its description; only the numbers of summaries are read, so
            // nothing is decoded to words (decoding every event was a tenth of a long simulation's
            // time).
            const cvreport::TraceEventMatch match = cvreport::MatchTraceEvent(event);
            if (!match.Problem.empty()) {
                return Fail("undecodable trace event: " + match.Problem);
            }
            // Stream events 11, 12, 13 and 23 are the four summary parts.
            const bool summaryPart =
                match.Unit->Unit == CvTraceUnitStream &&
                (event.Number == 11 || event.Number == 12 || event.Number == 13 || event.Number == 23);
            if (!summaryPart) {
                continue;
            }
            // An event whose build name is not the first identity's is counted as build 1.
            const int build = match.Build->Build == CvBuildIdentities[0].BuildName ? 0 : 1;
            uint64_t summaryNumber = 0;
            SummaryValues values;
            values.reserve(event.Values.size());
            for (size_t i = 0; i < event.Values.size(); ++i) {
                const std::string& name = match.Format->Values[i].Name;
                values.emplace_back(name, cvreport::TraceValueNumber(event.Values[i]));
                // The SummaryNumber value keys the summary; with no such value the key is 0.
                summaryNumber = name == "SummaryNumber" ? values.back().second : summaryNumber;
            }
            const SummaryKey key{build, summaryNumber};
            PendingSummary& pending = Summaries[key];
            ++pending.Parts;
            pending.Values.insert(pending.Values.end(), values.begin(), values.end());
            // On the fourth part the entry is removed and its merged values are checked.
            if (pending.Parts == SummaryParts) {
                values = std::move(pending.Values);
                Summaries.erase(key);
                ++Covered.SummariesChecked;
                if (!CheckSummary(key.Build, values)) {
                    return false;
                }
            }
        }
        return true;
    }

    bool CheckAll() {
        if (!Problem.empty()) {
            return false;
        }
        // Verifier reports come first, then each build's streams and ledgers, then the trace.
        const std::vector<cvsim::VerifierReport> reports = Verifier.Reports();
        if (!reports.empty()) {
            return Fail("verifier: " + reports.front().Rule + " in " + reports.front().Call + ": " +
                        reports.front().Details);
        }
        for (BuildState& build : Builds) {
            const bool latePending = LatePending(build);
            size_t packets = 0;
            size_t cableBuffers = 0;
            for (auto& stream : build.Streams) {
                if (!stream) {
                    continue;
                }
                // Each packet holds one MDL. The tagged buffers are the table, one per packet and
                // a capture queue. For example, a prepared two-packet capture stream needs 2 MDLs
                // and 4 buffers.
                packets += stream->Table != nullptr ? stream->Count : 0;
                cableBuffers +=
                    (stream->Table != nullptr ? stream->Count + 1 : 0) + (stream->HasCaptureQueue ? 1 : 0);
                if (!CheckStream(*stream, latePending)) {
                    return false;
                }
            }
            const cvsim::ModuleLedger ledger = build.Driver->Ledger();
            if (ledger.Mdls != packets) {
                return Fail(std::to_string(ledger.Mdls) + " MDLs outstanding for " + std::to_string(packets) +
                            " packets");
            }
            if (ledger.CountWithTag(CableBufferTag) != cableBuffers) {
                return Fail(std::to_string(ledger.CountWithTag(CableBufferTag)) +
                            " cable buffers allocated where packet tables, packets and capture queues need " +
                            std::to_string(cableBuffers));
            }
        }
        return CheckTrace();
    }
};

World::World() : state_(std::make_unique<State>()) {
    State& s = *state_;
    // Limits the clock's timer history to 256 entries; Run reads the last start from it.
    cvsim::Clock::SetTimerHistoryLimit(256);
    const char* modules[2] = {CV_SIM_MODULE_A, CV_SIM_MODULE_B};
    for (int b = 0; b < 2; ++b) {
        BuildState& build = s.Builds[b];
        // Tracing for a build is enabled before that build is loaded. A failed load or start
        // records the problem and leaves the rest of construction undone.
        s.Trace.Enable(CvBuildIdentities[b].TraceControlGuid, AllTraceFlags, TRACE_LEVEL_INFORMATION);
        const NTSTATUS load = cvhost::CableDriver::LoadFile(s.System, modules[b], {}, &build.Driver);
        if (!NT_SUCCESS(load)) {
            s.Fail(std::string("loading ") + modules[b] + " returned " + Hex(load));
            return;
        }
        const NTSTATUS start = build.Driver->Start();
        if (!NT_SUCCESS(start)) {
            s.Fail("starting build " + std::to_string(b) + " returned " + Hex(start));
            return;
        }
        build.Active = true;
        build.FindEndpoints();
    }
}

World::~World() = default;

const std::string& World::Problem() const {
    return state_->Problem;
}

Coverage World::Covered() const {
    return state_->Covered;
}

Coverage& Coverage::operator+=(const Coverage& other) {
    CallsChecked += other.CallsChecked;
    Refusals += other.Refusals;
    Notifications += other.Notifications;
    PositionChecks += other.PositionChecks;
    SummariesChecked += other.SummariesChecked;
    FaultsInjected += other.FaultsInjected;
    return *this;
}

bool World::Execute(const Step& step) {
    State& s = *state_;
    if (!s.Problem.empty()) {
        return false;
    }
    BuildState& build = s.Builds[step.Build % 2];
    HostStream* stream = s.StreamAt(step);
    bool ok = true;
    switch (step.Kind) {
        case StepKind::CreateStream:
            // The low bit of B chooses capture; A and C pass through as the offer seed and the
            // mode choice.
            ok = s.Create(build, step.Build % 2, step.A, (step.B & 1) != 0, step.C);
            break;
        case StepKind::OpenStream: {
            size_t created = StreamsPerBuild;
            const uint32_t mode = step.C % 2 == 0 ? 0 : 4; // default or raw
            // A well-formed offer A in default or raw mode. Allocate, prepare and run follow only
            // if a stream was created, and they stop at the first failed check.
            ok = s.Create(build, step.Build % 2, step.A, (step.B & 1) != 0, mode, true, &created);
            if (ok && created < StreamsPerBuild) {
                HostStream& opened = *build.Streams[created];
                // Two packets of 10 ms mostly; one packet or a 1 ms period now and then.
                const Step packets{StepKind::AllocatePackets,        0, 0, (step.C >> 1) % 4 == 0 ? 3u : 0u,
                                   (step.C >> 3) % 4 == 0 ? 2u : 0u, 0, 0};
                ok = s.Allocate(build, opened, packets) && s.Prepare(build, opened) && s.Run(build, opened);
            }
            break;
        }
        case StepKind::DeleteStream:
            if (stream != nullptr) {
                ok = s.Delete(build, step.Stream % StreamsPerBuild);
            }
            break;
        case StepKind::AllocatePackets:
            ok = stream == nullptr || s.Allocate(build, *stream, step);
            break;
        case StepKind::FreePackets:
            ok = stream == nullptr || s.Free(*stream, step.A);
            break;
        case StepKind::Prepare:
            ok = stream == nullptr || s.Prepare(build, *stream);
            break;
        case StepKind::Run:
            ok = stream == nullptr || s.Run(build, *stream);
            break;
        case StepKind::Pause:
            if (stream != nullptr) {
                ok = s.ExpectStatus("pause", cvsim::acx::Pause(stream->Handle).value_or(STATUS_NOT_SUPPORTED),
                                    {STATUS_SUCCESS});
                // The host treats the stream as stopped whatever the pause returned.
                State::Stop(*stream);
            }
            break;
        case StepKind::Release:
            if (stream != nullptr) {
                ok = s.ExpectStatus(
                    "release", cvsim::acx::ReleaseHardware(stream->Handle).value_or(STATUS_NOT_SUPPORTED),
                    {STATUS_SUCCESS});
                State::Stop(*stream);
                // Release keeps the packets but leaves the stream unprepared and without a capture
                // queue.
                stream->Prepared = false;
                stream->HasCaptureQueue = false;
            }
            break;
        case StepKind::SetRenderPacket:
            ok = stream == nullptr || s.SetRenderPacket(build, *stream, step);
            break;
        case StepKind::GetCapturePacket:
            ok = stream == nullptr || s.GetCapturePacket(*stream);
            break;
        case StepKind::QueryLatencyAndDrm:
            ok = stream == nullptr || s.LatencyAndDrm(*stream, step.A);
            break;
        case StepKind::AdvanceTime:
            cvsim::Clock::Advance(static_cast<LONGLONG>(step.D));
            break;
        case StepKind::InjectLateness:
            ok = s.InjectLateness(build, step.D);
            break;
        case StepKind::ReleaseDevice:
            ok = s.ReleaseDevice(build);
            break;
        case StepKind::PrepareDevice:
            ok = s.PrepareDevice(build);
            break;
        case StepKind::FaultedCall:
            ok = s.Faulted(step);
            break;
    }
    // Invariants are checked after every step, even after one that did nothing.
    return ok && s.CheckAll();
}

// Brings the world back to a freshly started state: no streams, both devices prepared, no
// outstanding lateness and no end of stream recorded.
bool World::Reset() {
    State& s = *state_;
    if (!s.CloseEveryStream()) {
        return false;
    }
    for (BuildState& build : s.Builds) {
        if (!s.PrepareDevice(build)) {
            return false;
        }
        // A late firing injected but never reached would make the next run's first tick late.
        if (s.LatePending(build)) {
            cvsim::Clock::InjectLateness(build.Timer, build.LateFiring, 0);
        }
        build.LateFiring = 0;
        build.RenderEosSincePrepare = false;
    }
    return s.CheckAll() && s.CheckTrace();
}

// Closes every stream and unloads both drivers, then checks the trace events and verifier reports
// that unloading produced.
bool World::Finish() {
    State& s = *state_;
    if (!s.CloseEveryStream()) {
        return false;
    }
    for (BuildState& build : s.Builds) {
        build.Driver->Unload();
    }
    if (!s.CheckTrace()) {
        return false;
    }
    const std::vector<cvsim::VerifierReport> reports = s.Verifier.Reports();
    if (!reports.empty()) {
        return s.Fail("at unload: " + reports.front().Rule + " in " + reports.front().Call + ": " +
                      reports.front().Details);
    }
    return true;
}

} // namespace cablesim
