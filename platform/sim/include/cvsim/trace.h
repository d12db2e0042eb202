// Software tracing as the system provides it: each loaded driver registers one provider under its
// control GUID; a trace session enables providers with a flags mask and a level, and collects the
// events their drivers send through the trace-message routine. Sessions are read in memory or
// written to a binary file (format below) for the trace decoder.
//
// Enabling writes Logger, Flags and Level into the control block the driver registered through
// WPP_INIT_TRACING (platform/wpp stands in for the trace preprocessor) with atomic stores; the driver tests
// them before it sends an event. The system checks again on arrival: an event is kept only while its provider
// is enabled by the session, and, when the session knows the event's level and flag (through a classifier, as
// a trace consumer knows them from the driver's message formats), only if the flag is in the mask and the
// level is at most the session's. Events the session refuses are counted, so a driver that sends what it
// should have filtered is seen.
//
// Thread-safe. Events arrive at any IRQL on any thread.
#pragma once

// Only the base types are used here, so this header leaves CV_SYSTEM_SIDE to its includer: a test
// may include it next to driver headers.
#include <ntddk.h>
#include <evntrace.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvsim::trace {

// The bytes of one item, held in place up to a GUID's width (every number and GUID a driver traces)
// and on the heap beyond: a driver sends a message for every state change and summary, and a
// vector per item was a quarter of a long simulation's allocations.
class TraceBytes {
public:
    static constexpr size_t InPlace = 16;

    TraceBytes() = default;
    TraceBytes(const uint8_t* first, const uint8_t* last) { Assign(first, last); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t* data() { return size_ <= InPlace ? inPlace_.data() : onHeap_.data(); }
    const uint8_t* data() const { return size_ <= InPlace ? inPlace_.data() : onHeap_.data(); }
    uint8_t* begin() { return data(); }
    uint8_t* end() { return data() + size_; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size_; }
    uint8_t& operator[](size_t index) { return data()[index]; }
    const uint8_t& operator[](size_t index) const { return data()[index]; }

    // New bytes are zero, as a vector's are.
    void resize(size_t size) {
        if (size > InPlace) {
            if (size_ <= InPlace) {
                onHeap_.assign(inPlace_.begin(), inPlace_.begin() + size_);
            }
            onHeap_.resize(size);
        } else {
            if (size_ > InPlace) {
                std::copy_n(onHeap_.begin(), size, inPlace_.begin());
                onHeap_ = {};
            } else if (size > size_) {
                std::fill(inPlace_.begin() + size_, inPlace_.begin() + size, uint8_t{0});
            }
        }
        size_ = size;
    }
    void push_back(uint8_t byte) {
        resize(size_ + 1);
        data()[size_ - 1] = byte;
    }
    void Assign(const uint8_t* first, const uint8_t* last) {
        resize(0);
        resize(static_cast<size_t>(last - first));
        std::copy(first, last, data());
    }
    bool operator==(const TraceBytes& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }

private:
    std::array<uint8_t, InPlace> inPlace_{};
    std::vector<uint8_t> onHeap_; // the bytes when more than InPlace
    size_t size_ = 0;
};

// One item of a trace message: the bytes the driver passed, as many as it said.
struct TraceValue {
    TraceBytes Bytes;

    size_t Width() const { return Bytes.size(); }
    // Little-endian reads; a width that does not match yields 0 (or a zero GUID).
    uint32_t U32() const;
    uint64_t U64() const;
    GUID Guid() const;
};

struct TraceEvent {
    uint64_t Sequence = 0; // 1, 2, ... per session, when the message asked for a sequence number
    int64_t TimeStamp = 0; // performance counter at arrival, when the message asked for a time stamp
    uint32_t ThreadId = 0; // system information: the simulated thread that sent it
    uint8_t Irql = 0;      // system information: the IRQL it was sent at
    GUID ProviderGuid{};   // control GUID of the sending provider
    GUID MessageGuid{};    // zero when the message carried none
    uint16_t Number = 0;   // message number
    uint32_t MessageFlags = 0;
    uint8_t Level = 0; // as the session's classifier knows it; 0 = unknown
    uint32_t Flag = 0; // as the session's classifier knows it; 0 = unknown
    std::vector<TraceValue> Values;
};

// What a consumer knows about one message from the driver's message formats.
struct EventClass {
    uint8_t Level = 0;
    uint32_t Flag = 0;
};
using Classifier = std::function<std::optional<EventClass>(const GUID& messageGuid, uint16_t number)>;

// Used by sessions created without a classifier of their own (empty: no level or flag filter).
void SetDefaultClassifier(Classifier classifier);

// A message that reached the session but was not stored is lost, for one of three reasons; a lost
// message still takes its sequence number, so a reader sees the gap where it would have been.
// Filtered messages are not lost (the session did not want them) and take no number.
struct SessionCounters {
    uint64_t Kept = 0;             // events stored
    uint64_t FilteredOut = 0;      // refused: flag not enabled, or level above the session's
    uint64_t LostBufferFull = 0;   // the session already held its capacity
    uint64_t LostTooLarge = 0;     // the message did not fit one buffer
    uint64_t LostAfterDisable = 0; // sent under this session's handle after it stopped listening

    uint64_t Lost() const { return LostBufferFull + LostTooLarge + LostAfterDisable; }
};

class Session {
public:
    // Events beyond capacity are counted as lost, not stored.
    explicit Session(Classifier classifier = {}, size_t capacity = 1u << 20);
    ~Session(); // disables every provider it enabled
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Enables the provider registered, now or later, under controlGuid. Enabling it again changes
    // flags and level. False when another session has it enabled.
    bool Enable(const GUID& controlGuid, ULONG flags, UCHAR level);
    void Disable(const GUID& controlGuid);

    TRACEHANDLE Handle() const;
    std::vector<TraceEvent> Events() const;
    std::vector<TraceEvent> TakeEvents(); // and forgets them
    SessionCounters Counters() const;

    // Writes the events stored so far, with the counters, in the trace file format. False with
    // *error on failure.
    bool WriteFile(const std::string& path, std::string* error = nullptr) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Providers registered now (by WPP_INIT_TRACING and not yet removed by WPP_CLEANUP).
bool IsProviderRegistered(const GUID& controlGuid);
size_t RegisteredProviderCount();

// ---- Trace files ----
//
// A trace file is little-endian throughout:
//   header, 72 bytes:
//     char[8] "CVTRACE1"
//     u32     format version (2)
//     u32     header size (72)
//     i64     performance-counter frequency (counts per second) of the time stamps
//     u64     number of event records that follow
//     u64     session counters: kept, filtered out, lost because the buffer was full, lost
//             because the message was too large, lost after the session stopped listening
//             (five u64, in this order)
//   each event record:
//     u32     record size in bytes, this field included
//     u16     message number
//     u8      level (0 = unknown)
//     u8      IRQL
//     u32     message flags
//     u32     trace flag (0 = unknown)
//     u64     sequence number
//     i64     time stamp
//     u32     thread id
//     u32     value count
//     GUID    provider control GUID  (16 bytes: u32, u16, u16, u8[8])
//     GUID    message GUID
//     value count times: u32 width, then width bytes
// A reader rejects a file whose header is damaged. Past a good header it keeps every intact record
// and stops at the first record that does not agree with its sizes, or at the end of the file if
// fewer records are there than announced, and says so in Damage: a file cut short by a crash
// still shows everything that was written before the cut.

struct TraceFile {
    int64_t Frequency = 0;
    SessionCounters Counters;
    std::vector<TraceEvent> Events;
    uint64_t AnnouncedRecords = 0; // from the header, when read
    std::string Damage;            // empty when every announced record was read and nothing follows
};

bool WriteTraceFile(const std::string& path, const TraceFile& file, std::string* error = nullptr);
// Nullopt with *error when the file cannot be opened or its header is not a trace file header; a
// file with damaged records is returned with Damage set.
std::optional<TraceFile> ReadTraceFile(const std::string& path, std::string* error = nullptr);

// No record of a driver's event comes near this (at most 32 values of at most 16 bytes); a record
// that says it is longer is damage, so a reader never holds more than this for one record.
constexpr uint32_t MaxTraceRecordSize = 64 * 1024;

// Reads a trace file one record at a time: memory stays that of one record however long the file
// (or pipe, or device) is. A folder, a file that does not start with a trace file header, or one
// that cannot be opened is refused by Open with *error.
class TraceFileReader {
public:
    TraceFileReader() = default;
    ~TraceFileReader();
    TraceFileReader(const TraceFileReader&) = delete;
    TraceFileReader& operator=(const TraceFileReader&) = delete;

    bool Open(const std::string& path, std::string* error);
    // Frequency, counters and announced record count; no events.
    const TraceFile& Header() const { return header_; }
    // The next intact record; false at the end of the announced records or at the first damage.
    bool Next(TraceEvent* event);
    uint64_t RecordsRead() const { return read_; }
    // Empty while every record so far was intact; after Next returned false, empty when the file
    // held exactly its announced records.
    const std::string& Damage() const { return damage_; }

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    TraceFile header_;
    std::vector<uint8_t> record_;
    uint64_t read_ = 0;
    uint64_t offset_ = 0;
    std::string damage_;
};

// The same format in memory.
std::vector<uint8_t> EncodeTraceFile(const TraceFile& file);
std::optional<TraceFile> DecodeTraceFile(const std::vector<uint8_t>& bytes, std::string* error = nullptr);

} // namespace cvsim::trace
