// The trace file format (described in cvsim/trace.h) and the value readers. Uses nothing of the
// rest of the simulation, so an offline decoder can link it alone.
#include "cvsim/trace.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace cvsim::trace {

namespace {

constexpr char Magic[8] = {'C', 'V', 'T', 'R', 'A', 'C', 'E', '1'};
constexpr uint32_t FormatVersion = 2;
constexpr uint32_t HeaderSize = 72;
constexpr uint32_t RecordFixedSize = 4 + 2 + 1 + 1 + 4 + 4 + 8 + 8 + 4 + 4 + 16 + 16;

class Writer {
public:
    explicit Writer(std::vector<uint8_t>* out) : out_(out) {}
    void Bytes(const void* data, size_t size) {
        if (size == 0) {
            return;
        }
        const size_t used = out_->size();
        out_->resize(used + size);
        std::memcpy(out_->data() + used, data, size);
    }
    template <class T> void Int(T value) {
        for (size_t i = 0; i < sizeof(T); ++i) {
            out_->push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
        }
    }
    void Guid(const GUID& g) {
        Int(g.Data1);
        Int(g.Data2);
        Int(g.Data3);
        Bytes(g.Data4, sizeof(g.Data4));
    }

private:
    std::vector<uint8_t>* out_;
};

class Reader {
public:
    Reader(const std::vector<uint8_t>& bytes, size_t begin, size_t end)
        : bytes_(bytes), at_(begin), end_(end) {}
    bool Has(size_t size) const { return end_ - at_ >= size; }
    size_t Offset() const { return at_; }
    void Bytes(void* data, size_t size) {
        if (size == 0) {
            return; // a zero-width value has no storage to copy into (data may be null)
        }
        std::memcpy(data, bytes_.data() + at_, size);
        at_ += size;
    }
    template <class T> T Int() {
        uint64_t value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<uint64_t>(bytes_[at_ + i]) << (8 * i);
        }
        at_ += sizeof(T);
        return static_cast<T>(value);
    }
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

bool Fail(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

uint64_t ReadLittleEndian(const std::vector<uint8_t>& bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
}

} // namespace

uint32_t TraceValue::U32() const {
    return Bytes.size() == 4 ? static_cast<uint32_t>(ReadLittleEndian(Bytes, 4)) : 0;
}

uint64_t TraceValue::U64() const {
    return Bytes.size() == 8 ? ReadLittleEndian(Bytes, 8) : 0;
}

GUID TraceValue::Guid() const {
    GUID g{};
    if (Bytes.size() == sizeof(GUID)) {
        std::memcpy(&g, Bytes.data(), sizeof(GUID));
    }
    return g;
}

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

std::optional<TraceFile> DecodeTraceFile(const std::vector<uint8_t>& bytes, std::string* error) {
    if (bytes.size() < 16 || std::memcmp(bytes.data(), Magic, sizeof(Magic)) != 0) {
        Fail(error, "not a trace file");
        return std::nullopt;
    }
    Reader header(bytes, sizeof(Magic), bytes.size());
    uint32_t version = header.Int<uint32_t>();
    uint32_t headerSize = header.Int<uint32_t>();
    if (version != FormatVersion || headerSize != HeaderSize) {
        Fail(error, "trace file version " + std::to_string(version) + " is not supported");
        return std::nullopt;
    }
    if (bytes.size() < HeaderSize) {
        Fail(error, "trace file header cut short");
        return std::nullopt;
    }
    TraceFile file;
    file.Frequency = header.Int<int64_t>();
    file.AnnouncedRecords = header.Int<uint64_t>();
    file.Counters.Kept = header.Int<uint64_t>();
    file.Counters.FilteredOut = header.Int<uint64_t>();
    file.Counters.LostBufferFull = header.Int<uint64_t>();
    file.Counters.LostTooLarge = header.Int<uint64_t>();
    file.Counters.LostAfterDisable = header.Int<uint64_t>();

    // Each record is decoded completely before it is kept, so a damaged one is never half shown.
    size_t at = HeaderSize;
    for (uint64_t i = 0; i < file.AnnouncedRecords; ++i) {
        const std::string where =
            "event record " + std::to_string(i + 1) + " at offset " + std::to_string(at);
        if (at == bytes.size()) {
            file.Damage = "file ends after " + std::to_string(i) + " of " +
                          std::to_string(file.AnnouncedRecords) + " event records";
            return file;
        }
        if (bytes.size() - at < 4) {
            file.Damage = where + ": file ends inside the record";
            return file;
        }
        uint32_t recordSize = Reader(bytes, at, at + 4).Int<uint32_t>();
        if (recordSize < RecordFixedSize) {
            file.Damage = where + ": record size " + std::to_string(recordSize) + " is too small";
            return file;
        }
        if (bytes.size() - at < recordSize) {
            file.Damage = where + ": file ends inside the record";
            return file;
        }
        Reader r(bytes, at + 4, at + recordSize);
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
            const bool widthFits = r.Has(4);
            const uint32_t width = widthFits ? r.Int<uint32_t>() : 0;
            if (!widthFits || !r.Has(width)) {
                file.Damage = where + ": value " + std::to_string(v + 1) + " runs past the record";
                return file;
            }
            TraceValue value;
            value.Bytes.resize(width);
            r.Bytes(value.Bytes.data(), width);
            e.Values.push_back(std::move(value));
        }
        if (r.Has(1)) {
            file.Damage = where + ": record longer than its values";
            return file;
        }
        file.Events.push_back(std::move(e));
        at += recordSize;
    }
    if (at != bytes.size()) {
        file.Damage = "data after the last announced event record (" + std::to_string(file.AnnouncedRecords) +
                      " records)";
    }
    return file;
}

bool WriteTraceFile(const std::string& path, const TraceFile& file, std::string* error) {
    std::vector<uint8_t> bytes = EncodeTraceFile(file);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return Fail(error, "cannot create " + path);
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        return Fail(error, "cannot write " + path);
    }
    return true;
}

std::optional<TraceFile> ReadTraceFile(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Fail(error, "cannot open " + path);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;
    std::optional<TraceFile> file = DecodeTraceFile(bytes, &why);
    if (!file) {
        Fail(error, path + ": " + why);
    }
    return file;
}

} // namespace cvsim::trace
