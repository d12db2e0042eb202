/*
 * Provides the CableTest fixture and the helpers the stream tests share. SetUp enables a trace
 * session, loads the module and brings one device through add and hardware prepare, and it must
 * run before any helper. Streams are opened through the simulated audio framework, and each
 * successful open is recorded so TearDown can close any stream the stack still holds. Thin
 * wrappers drive the stream calls, turning an undelivered call into STATUS_UNSUCCESSFUL. Trace
 * helpers decode, filter and read events. TearDown then checks the module's allocation ledger for
 * leftover tagged buffers and MDLs.
 */
#include "stream_test_support.h"

#include "dsp/sample_codecs.h"

#include <cstdio>

extern "C" CV_MODULE_ENTRY CvModuleEntry;

namespace streamtest {

ULONG BlockAlignOf(const StreamFormat& format) {
    // Bytes per sample indexed by SampleType, so block align is that times the channels, e.g. 2
    // bytes × 2 channels = 4.
    static constexpr ULONG bytes[] = {0, 2, 3, 4, 4};
    return bytes[format.SampleType] * format.Channels;
}

ULONG BytesPerMs(const StreamFormat& format) {
    // Integer division truncates a fractional rate: 44100 gives 44 frames per ms. At 48000 with a
    // block align of 4 it gives 4 × 48 = 192 bytes per ms.
    return BlockAlignOf(format) * (format.SampleRate / 1000);
}

std::vector<uint8_t> OfferedFormat(const StreamFormat& format) {
    WAVEFORMATEX wave{};
    wave.wFormatTag = format.SampleType == SampleTypeFloat32 ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    wave.nChannels = static_cast<WORD>(format.Channels);
    wave.nSamplesPerSec = format.SampleRate;
    wave.nBlockAlign = static_cast<WORD>(BlockAlignOf(format));
    wave.nAvgBytesPerSec = BlockAlignOf(format) * format.SampleRate;
    // Bits per sample are derived back from the block align: 8 × 4 / 2 = 16.
    wave.wBitsPerSample = static_cast<WORD>(8 * BlockAlignOf(format) / format.Channels);
    return cvsim::acx::DescriptorFor(wave);
}

std::string StatusName(NTSTATUS status) {
    char text[16];
    // Sixteen characters hold "0x", eight hex digits and the terminator.
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

PCV_ADAPTIVE_STREAM Context(ACXSTREAM stream) {
    return GetStreamContext(stream);
}

void CableTest::SetUp() {
    ASSERT_TRUE(session_.Enable(CvBuildIdentities[0].TraceControlGuid, 0x3, TRACE_LEVEL_INFORMATION));
    ASSERT_EQ(system_.Load(&CvModuleEntry, {}, &module_), STATUS_SUCCESS);
    ASSERT_EQ(system_.AddDevice(module_), STATUS_SUCCESS);
    ASSERT_EQ(system_.PrepareHardware(module_), STATUS_SUCCESS);
    // Startup events are dropped so each test reads only the events it caused.
    session_.TakeEvents();
}

void CableTest::TearDown() {
    // Streams a test already deleted are no longer held by the stack and are skipped; Close on
    // them would delete twice.
    for (ACXSTREAM stream : streams_) {
        auto info = cvsim::acx::DescribeStream(stream);
        if (info && info->HeldByStack) {
            Close(stream);
        }
    }
    EXPECT_EQ(BufferAllocations(), 0u) << "packet buffers, tables or CaptureFifo storage left";
    EXPECT_EQ(Mdls(), 0u);
    system_.Unload(module_);
}

WDFDEVICE CableTest::Device() const {
    return system_.Device(module_);
}

PCV_ADAPTIVE_DEVICE CableTest::DeviceContext() const {
    return GetDeviceContext(Device());
}

ACXCIRCUIT CableTest::RenderCircuit() const {
    return DeviceContext()->RenderCircuit;
}

ACXCIRCUIT CableTest::CaptureCircuit() const {
    return DeviceContext()->CaptureCircuit;
}

NTSTATUS CableTest::PrepareHardware() {
    return system_.PrepareHardware(module_);
}

NTSTATUS CableTest::ReleaseHardware() {
    return system_.ReleaseHardware(module_);
}

cvsim::acx::CreateStreamResult CableTest::TryOpen(ACXCIRCUIT circuit, const StreamFormat& format,
                                                  const GUID* mode) {
    auto result = cvsim::acx::CreateStream(circuit, nullptr, OfferedFormat(format), mode);
    if (NT_SUCCESS(result.Status)) {
        streams_.push_back(result.Stream);
    }
    return result;
}

ACXSTREAM CableTest::Open(ACXCIRCUIT circuit, const StreamFormat& format, const GUID* mode) {
    auto result = TryOpen(circuit, format, mode);
    EXPECT_EQ(result.Status, STATUS_SUCCESS) << StatusName(result.Status);
    return result.Stream;
}

ACXSTREAM CableTest::OpenRender(const StreamFormat& format) {
    return Open(RenderCircuit(), format);
}

ACXSTREAM CableTest::OpenCapture(const StreamFormat& format) {
    return Open(CaptureCircuit(), format);
}

NTSTATUS CableTest::Allocate(ACXSTREAM stream, ULONG count, ULONG bytes, PACX_RTPACKET* table) {
    // A non-null sentinel makes a framework that never writes the table visible to the caller.
    PACX_RTPACKET packets = reinterpret_cast<PACX_RTPACKET>(uintptr_t{1}); // must be overwritten
    auto status = cvsim::acx::AllocateRtPackets(stream, count, bytes, &packets);
    // An undelivered call fails the expectation and returns STATUS_UNSUCCESSFUL.
    EXPECT_TRUE(status.has_value());
    if (table != nullptr) {
        *table = packets;
    }
    return status.value_or(STATUS_UNSUCCESSFUL);
}

void CableTest::AllocateAndPrepare(ACXSTREAM stream, ULONG count, ULONG ms) {
    // Packet size is ms × BytesPerMs of the stream's format, e.g. 10 × 192 = 1920 bytes.
    ASSERT_EQ(Allocate(stream, count, ms * BytesPerMs(Context(stream)->Format)), STATUS_SUCCESS);
    ASSERT_EQ(Prepare(stream), STATUS_SUCCESS);
}

NTSTATUS CableTest::Prepare(ACXSTREAM stream) {
    return cvsim::acx::PrepareHardware(stream).value_or(STATUS_UNSUCCESSFUL);
}

NTSTATUS CableTest::Run(ACXSTREAM stream) {
    return cvsim::acx::Run(stream).value_or(STATUS_UNSUCCESSFUL);
}

NTSTATUS CableTest::Pause(ACXSTREAM stream) {
    return cvsim::acx::Pause(stream).value_or(STATUS_UNSUCCESSFUL);
}

NTSTATUS CableTest::Release(ACXSTREAM stream) {
    return cvsim::acx::ReleaseHardware(stream).value_or(STATUS_UNSUCCESSFUL);
}

void CableTest::FreePackets(ACXSTREAM stream) {
    PCV_ADAPTIVE_STREAM context = Context(stream);
    EXPECT_TRUE(cvsim::acx::FreeRtPackets(stream, context->PacketTable, context->PacketCount));
}

void CableTest::Close(ACXSTREAM stream) {
    // Packets are freed before the delete; otherwise the stream would be deleted with them still
    // allocated and TearDown's ledger would count them.
    if (Context(stream)->PacketTable != nullptr) {
        FreePackets(stream);
    }
    EXPECT_EQ(cvsim::acx::DeleteStream(stream), STATUS_SUCCESS);
}

void CableTest::WithStateLock(const std::function<void()>& fn) {
    PCV_ADAPTIVE_DEVICE device = DeviceContext();
    // Holding StateLock at raised IRQL makes fn change stream state under the same lock as the
    // driver.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device->StateLock);
    fn();
    KeReleaseSpinLock(&device->StateLock, irql);
}

std::vector<cvreport::TraceRecord> CableTest::TakeStreamEvents(uint32_t unit) {
    std::vector<cvreport::TraceRecord> events = TakeAllEvents();
    std::erase_if(events, [unit](const cvreport::TraceRecord& event) { return event.Unit != unit; });
    return events;
}

std::vector<cvreport::TraceRecord> CableTest::TakeAllEvents() {
    std::vector<cvreport::TraceRecord> events;
    for (const auto& event : session_.TakeEvents()) {
        cvreport::TraceRecord decoded = cvreport::DecodeTraceRecord(event);
        EXPECT_TRUE(decoded.Ok()) << decoded.Name << ": " << decoded.Problem;
        events.push_back(decoded);
    }
    return events;
}

std::vector<cvreport::TraceRecord> CableTest::WithNumber(const std::vector<cvreport::TraceRecord>& events,
                                                         uint16_t number) {
    std::vector<cvreport::TraceRecord> chosen;
    for (const auto& event : events) {
        if (event.Number == number) {
            chosen.push_back(event);
        }
    }
    return chosen;
}

uint64_t CableTest::Value(const cvreport::TraceRecord& event, const char* name) {
    auto value = event.Value(name);
    EXPECT_TRUE(value.has_value()) << event.Name << " has no value " << name;
    // A missing value also returns all ones, so an equality check on it fails as well as the
    // expectation.
    return value.value_or(~uint64_t{0});
}

size_t CableTest::BufferAllocations() const {
    // Counts the live allocations carrying the buffer pool tag: packet buffers, packet tables and
    // CaptureFifo storage.
    return system_.Ledger(module_).CountWithTag(CvBufferPoolTag);
}

size_t CableTest::Mdls() const {
    return system_.Ledger(module_).Mdls;
}

} // namespace streamtest
