// The trace file format (described in cvsim/trace.h) and the value readers. Uses nothing of the
// rest of the simulation, so an offline decoder can link it alone.
#include "cvsim/trace.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace cvsim::trace {

namespace {

// Every trace file starts with these eight bytes. DecodeHeader compares them first and needs at
// least 16 bytes, so that the version and header size after them can also be read.
constexpr char Magic[8] = {'C', 'V', 'T', 'R', 'A', 'C', 'E', '1'};
// Only this version, paired with HeaderSize, is decoded. A file with a different value in either
// field is rejected as unsupported.
constexpr uint32_t FormatVersion = 2;
// The header is 8 magic + 4 version + 4 header size + 8 frequency + 8 record count + five 8-byte
// counters as DecodeHeader reads them, which makes 72 bytes.
constexpr uint32_t HeaderSize = 72;
// Size field, number, level, IRQL, message flags, flag, sequence, timestamp, thread id, value
// count and two GUIDs, in that order: 72 bytes. Each value then adds a 4-byte width plus its
// bytes.
constexpr uint32_t RecordFixedSize = 4 + 2 + 1 + 1 + 4 + 4 + 8 + 8 + 4 + 4 + 16 + 16;

// Appends to a vector the caller owns. Integers go out little-endian whatever the host's byte
// order is.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>* out) : out_(out) {}
    void Bytes(const void* data, size_t size) {
        // An empty value's vector may have a null data(). memcpy with a null pointer is undefined
        // even for zero bytes, so nothing is copied.
        if (size == 0) {
            return;
        }
        const size_t used = out_->size();
        out_->resize(used + size);
        std::memcpy(out_->data() + used, data, size);
    }
    // Byte i is bits 8i to 8i+7, taken after widening to uint64_t, so the lowest byte goes first.
    // For example, uint16_t 0x1234 is written as 0x34 then 0x12.
    template <class T> void Int(T value) {
        for (size_t i = 0; i < sizeof(T); ++i) {
            out_->push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
        }
    }
    // Writes field by field (Data1, Data2, Data3 little-endian, then Data4's 8 bytes as they are),
    // so a GUID always takes 16 bytes whatever the struct's layout.
    void Guid(const GUID& g) {
        Int(g.Data1);
        Int(g.Data2);
        Int(g.Data3);
        Bytes(g.Data4, sizeof(g.Data4));
    }

private:
    std::vector<uint8_t>* out_;
};

// Reads [at_, end_) of a buffer it does not own. Int, Bytes and Guid never check bounds. The fixed
// record fields rely on RecordSizeFits and the whole record being present, and each value relies
// on Has.
class Reader {
public:
    Reader(const std::vector<uint8_t>& bytes, size_t begin, size_t end)
        : bytes_(bytes), at_(begin), end_(end) {}
    // Counts the bytes left before end_. This stays correct only while reads never go past end_,
    // which checking with Has before each read ensures.
    bool Has(size_t size) const { return end_ - at_ >= size; }
    size_t Offset() const { return at_; }
    void Bytes(void* data, size_t size) {
        if (size == 0) {
            return; // a zero-width value has no storage to copy into (data may be null)
        }
        std::memcpy(data, bytes_.data() + at_, size);
        at_ += size;
    }
    // The inverse of Writer::Int: sizeof(T) bytes, lowest first.
    template <class T> T Int() {
        uint64_t value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<uint64_t>(bytes_[at_ + i]) << (8 * i);
        }
        at_ += sizeof(T);
        return static_cast<T>(value);
    }
    // The inverse of Writer::Guid: the same field order and 16 bytes.
    GUID Guid() {
        GUID g{};
        g.Data1 = Int<uint32_t>();
        g.Data2 = Int<uint16_t>();
        g.Data3 = Int<uint16_t>();
        Bytes(g.Data4, sizeof(g.Data4));
        return g;
    }

private:
    const std::vector<uint8_t>& bytes_;
    size_t at_;
    size_t end_;
};

// Lets a caller write `return Fail(...)`. A null error throws the message away.
bool Fail(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

// The caller checks that bytes holds at least width elements.
uint64_t ReadLittleEndian(const TraceBytes& bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

} // namespace

// A value of any other width reads as 0 rather than being cut or padded. For example, a 2-byte
// value gives 0.
uint32_t TraceValue::U32() const {
    return Bytes.size() == 4 ? static_cast<uint32_t>(ReadLittleEndian(Bytes, 4)) : 0;
}

uint64_t TraceValue::U64() const {
    return Bytes.size() == 8 ? ReadLittleEndian(Bytes, 8) : 0;
}

// Copies the 16 bytes as a GUID's in-memory image, not in Writer::Guid's field order. A value of
// any other size gives an all-zero GUID.
GUID TraceValue::Guid() const {
    GUID g{};
    if (Bytes.size() == sizeof(GUID)) {
        std::memcpy(&g, Bytes.data(), sizeof(GUID));
    }
    return g;
}

// The record count written is Events.size(), so the header always announces exactly the records
// that follow.
std::vector<uint8_t> EncodeTraceFile(const TraceFile& file) {
    std::vector<uint8_t> out;
    Writer w(&out);
    w.Bytes(Magic, sizeof(Magic));
    w.Int(FormatVersion);
    w.Int(HeaderSize);
    w.Int(static_cast<int64_t>(file.Frequency));
    w.Int(static_cast<uint64_t>(file.Events.size()));
    w.Int(file.Counters.Kept);
    w.Int(file.Counters.FilteredOut);
    w.Int(file.Counters.LostBufferFull);
    w.Int(file.Counters.LostTooLarge);
    w.Int(file.Counters.LostAfterDisable);
    for (const TraceEvent& e : file.Events) {
        // Each record's size covers its size field. For example, values of 4 and 8 bytes give 72 +
        // (4+4) + (4+8) = 92.
        size_t size = RecordFixedSize;
        for (const TraceValue& v : e.Values) {
            size += 4 + v.Bytes.size();
        }
        w.Int(static_cast<uint32_t>(size));
        w.Int(e.Number);
        w.Int(e.Level);
        w.Int(e.Irql);
        w.Int(e.MessageFlags);
        w.Int(e.Flag);
        w.Int(e.Sequence);
        w.Int(e.TimeStamp);
        w.Int(e.ThreadId);
        w.Int(static_cast<uint32_t>(e.Values.size()));
        w.Guid(e.ProviderGuid);
        w.Guid(e.MessageGuid);
        for (const TraceValue& v : e.Values) {
            w.Int(static_cast<uint32_t>(v.Bytes.size()));
            w.Bytes(v.Bytes.data(), v.Bytes.size());
        }
    }
    return out;
}

namespace {

// The header's fields into *file; false with *why when the bytes are not a trace file header.
bool DecodeHeader(const std::vector<uint8_t>& bytes, TraceFile* file, std::string* why) {
    // Version and header size are read before the full header length is checked. A short file of
    // another version is therefore reported as unsupported, not as cut short.
    if (bytes.size() < 16 || std::memcmp(bytes.data(), Magic, sizeof(Magic)) != 0) {
        return Fail(why, "not a trace file");
    }
    // Starts after the magic. end_ is the whole buffer, and the length check below comes before
    // the remaining fields are read.
    Reader header(bytes, sizeof(Magic), bytes.size());
    uint32_t version = header.Int<uint32_t>();
    uint32_t headerSize = header.Int<uint32_t>();
    if (version != FormatVersion || headerSize != HeaderSize) {
        return Fail(why, "trace file version " + std::to_string(version) + " is not supported");
    }
    // Checked only after the version, because the header length is known only for this version.
    if (bytes.size() < HeaderSize) {
        return Fail(why, "trace file header cut short");
    }
    file->Frequency = header.Int<int64_t>();
    // Only an upper bound for the decode loops. Both decoders also stop at the end of the data and
    // record that as Damage.
    file->AnnouncedRecords = header.Int<uint64_t>();
    file->Counters.Kept = header.Int<uint64_t>();
    file->Counters.FilteredOut = header.Int<uint64_t>();
    file->Counters.LostBufferFull = header.Int<uint64_t>();
    file->Counters.LostTooLarge = header.Int<uint64_t>();
    file->Counters.LostAfterDisable = header.Int<uint64_t>();
    return true;
}

// Checks a record's size field before its body is read; false with *why when no record can be
// that long or short.
bool RecordSizeFits(uint32_t recordSize, std::string* why) {
    if (recordSize < RecordFixedSize) {
        return Fail(why, "record size " + std::to_string(recordSize) + " is too small");
    }
    // This also bounds the buffer that TraceFileReader::Next allocates before it reads a record's
    // body.
    if (recordSize > MaxTraceRecordSize) {
        return Fail(why, "record size " + std::to_string(recordSize) + " is beyond the limit of " +
                             std::to_string(MaxTraceRecordSize) + " bytes");
    }
    return true;
}

// Decodes one whole record, size field included, from bytes[begin, begin + size); the event is
// filled only when the record agrees with its sizes.
bool DecodeRecord(const std::vector<uint8_t>& bytes, size_t begin, size_t size, TraceEvent* out,
                  std::string* why) {
    // Begins after the size field and ends at the record's end, so a value's width can never reach
    // into the next record. The fixed fields are read unchecked because the caller has already
    // ensured size >= RecordFixedSize.
    Reader r(bytes, begin + 4, begin + size);
    TraceEvent e;
    e.Number = r.Int<uint16_t>();
    e.Level = r.Int<uint8_t>();
    e.Irql = r.Int<uint8_t>();
    e.MessageFlags = r.Int<uint32_t>();
    e.Flag = r.Int<uint32_t>();
    e.Sequence = r.Int<uint64_t>();
    e.TimeStamp = r.Int<int64_t>();
    e.ThreadId = r.Int<uint32_t>();
    uint32_t values = r.Int<uint32_t>();
    e.ProviderGuid = r.Guid();
    e.MessageGuid = r.Guid();
    for (uint32_t v = 0; v < values; ++v) {
        // The width field needs 4 bytes of its own. Without them, width stays 0 and the value
        // fails.
        const bool widthFits = r.Has(4);
        const uint32_t width = widthFits ? r.Int<uint32_t>() : 0;
        // Has compares against the bytes left, so a huge width such as 0xFFFFFFFF fails here
        // instead of overflowing a sum.
        if (!widthFits || !r.Has(width)) {
            return Fail(why, "value " + std::to_string(v + 1) + " runs past the record");
        }
        TraceValue value;
        value.Bytes.resize(width);
        r.Bytes(value.Bytes.data(), width);
        e.Values.push_back(std::move(value));
    }
    // Bytes left after the counted values mean the sizes disagree. For example, a record of size
    // 92 holding one 4-byte value leaves 12 bytes.
    if (r.Has(1)) {
        return Fail(why, "record longer than its values");
    }
    *out = std::move(e);
    return true;
}

// Records are numbered from 1 in messages.
std::string RecordPlace(uint64_t index, uint64_t offset) {
    return "event record " + std::to_string(index + 1) + " at offset " + std::to_string(offset);
}

std::string EndsEarly(uint64_t read, uint64_t announced) {
    return "file ends after " + std::to_string(read) + " of " + std::to_string(announced) + " event records";
}

} // namespace

// Returns nullopt only for a bad header. Otherwise it returns every record decoded before the
// first problem, with Damage describing that problem, or Damage left empty.
std::optional<TraceFile> DecodeTraceFile(const std::vector<uint8_t>& bytes, std::string* error) {
    TraceFile file;
    if (!DecodeHeader(bytes, &file, error)) {
        return std::nullopt;
    }
    // Each record is decoded completely before it is kept, so a damaged one is never half shown.
    size_t at = HeaderSize;
    for (uint64_t i = 0; i < file.AnnouncedRecords; ++i) {
        // Ending exactly between records means the file was cut short, not that a record is
        // damaged.
        if (at == bytes.size()) {
            file.Damage = EndsEarly(i, file.AnnouncedRecords);
            return file;
        }
        if (bytes.size() - at < 4) {
            file.Damage = RecordPlace(i, at) + ": file ends inside the record";
            return file;
        }
        const uint32_t recordSize = Reader(bytes, at, at + 4).Int<uint32_t>();
        std::string why;
        if (!RecordSizeFits(recordSize, &why)) {
            file.Damage = RecordPlace(i, at) + ": " + why;
            return file;
        }
        // bytes.size() - at cannot underflow because at never passes bytes.size(). Adding at +
        // recordSize could overflow.
        if (bytes.size() - at < recordSize) {
            file.Damage = RecordPlace(i, at) + ": file ends inside the record";
            return file;
        }
        TraceEvent e;
        if (!DecodeRecord(bytes, at, recordSize, &e, &why)) {
            file.Damage = RecordPlace(i, at) + ": " + why;
            return file;
        }
        file.Events.push_back(std::move(e));
        // at now points at the next record's size field.
        at += recordSize;
    }
    // Trailing bytes are reported, but the records already decoded are kept.
    if (at != bytes.size()) {
        file.Damage = "data after the last announced event record (" + std::to_string(file.AnnouncedRecords) +
                      " records)";
    }
    return file;
}

// The whole file is encoded in memory before anything is written. trunc replaces an existing
// file's contents.
bool WriteTraceFile(const std::string& path, const TraceFile& file, std::string* error) {
    std::vector<uint8_t> bytes = EncodeTraceFile(file);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return Fail(error, "cannot create " + path);
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // close flushes, so checking the stream after it also catches a failed write or flush.
    out.close();
    if (!out) {
        return Fail(error, "cannot write " + path);
    }
    return true;
}

TraceFileReader::~TraceFileReader() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

// Reads only the header and leaves the file positioned at the first record. On failure the reader
// stays unusable for Next only if fopen itself failed.
bool TraceFileReader::Open(const std::string& path, std::string* error) {
    std::error_code ec;
    // The error_code overload does not throw for a missing path. fopen then reports the failure
    // with errno.
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::is_directory(status)) {
        return Fail(error, path + " is a folder, not a trace file");
    }
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
    }
    path_ = path;
    // Only the header's bytes are read: a device or pipe that never ends is judged by its start.
    std::vector<uint8_t> header(HeaderSize);
    // A short read is not an error here. header is cut to the bytes read, and DecodeHeader reports
    // it as cut short.
    const size_t got = std::fread(header.data(), 1, header.size(), file_);
    if (std::ferror(file_)) {
        return Fail(error, "cannot read " + path + ": " + std::strerror(errno));
    }
    header.resize(got);
    std::string why;
    if (!DecodeHeader(header, &header_, &why)) {
        return Fail(error, path + ": " + why);
    }
    // offset_ is the file offset of the next record, kept only for damage messages.
    offset_ = HeaderSize;
    return true;
}

// Damage is sticky: once damage_ is set, every later call returns false without reading. event is
// filled only when the result is true.
bool TraceFileReader::Next(TraceEvent* event) {
    if (file_ == nullptr || !damage_.empty()) {
        return false;
    }
    if (read_ == header_.AnnouncedRecords) {
        // Whatever follows the announced records is damage, but one byte is enough to say so.
        if (std::fgetc(file_) != EOF) {
            damage_ = "data after the last announced event record (" +
                      std::to_string(header_.AnnouncedRecords) + " records)";
        }
        return false;
    }
    // record_ is reused across calls, so its storage grows to the largest record and is not
    // allocated again.
    std::vector<uint8_t>& bytes = record_;
    bytes.resize(4);
    const size_t got = std::fread(bytes.data(), 1, 4, file_);
    // Zero bytes without an error is a clean end between records. A read error falls through to
    // the next test and is reported as ending inside the record.
    if (got == 0 && !std::ferror(file_)) {
        damage_ = EndsEarly(read_, header_.AnnouncedRecords);
        return false;
    }
    if (got < 4) {
        damage_ = RecordPlace(read_, offset_) + ": file ends inside the record";
        return false;
    }
    const uint32_t recordSize = Reader(bytes, 0, 4).Int<uint32_t>();
    std::string why;
    if (!RecordSizeFits(recordSize, &why)) {
        damage_ = RecordPlace(read_, offset_) + ": " + why;
        return false;
    }
    // Safe to allocate, because RecordSizeFits has capped recordSize at MaxTraceRecordSize.
    bytes.resize(recordSize);
    if (std::fread(bytes.data() + 4, 1, recordSize - 4, file_) != recordSize - 4) {
        damage_ = RecordPlace(read_, offset_) + ": file ends inside the record";
        return false;
    }
    // begin is 0 because the buffer holds only this record, size field included.
    if (!DecodeRecord(bytes, 0, recordSize, event, &why)) {
        damage_ = RecordPlace(read_, offset_) + ": " + why;
        return false;
    }
    offset_ += recordSize;
    read_ += 1;
    return true;
}

// Streams the file but gives the same result as DecodeTraceFile: nullopt only when Open fails,
// otherwise the decoded records plus Damage.
std::optional<TraceFile> ReadTraceFile(const std::string& path, std::string* error) {
    TraceFileReader reader;
    if (!reader.Open(path, error)) {
        return std::nullopt;
    }
    TraceFile file = reader.Header();
    TraceEvent event;
    while (reader.Next(&event)) {
        file.Events.push_back(std::move(event));
    }
    file.Damage = reader.Damage();
    return file;
}

} // namespace cvsim::trace
