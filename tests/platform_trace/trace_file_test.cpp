// The trace file: what a session writes is what a reader gets back, and a damaged file is refused
// with a reason instead of being misread.
#include "fake_trace_driver.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <unistd.h>

namespace {

// The process id in the name keeps test processes that run at the same time from writing to one
// file.
std::string TempPath(const char* name) {
    return testing::TempDir() + "/" + name + "-" + std::to_string(getpid()) + ".cvtrace";
}

// Three events numbered 1 to 3, stamped 1000, 2000 and 3000. Event 2 has no values. Events 1 and 3
// carry values 4, 8 and 16 bytes wide, whose bytes count up from n*16: event 1's 8-byte value
// holds 16..23. These make the 112-, 72- and 112-byte records that the damage test relies on.
cvsim::trace::TraceFile SampleFile() {
    cvsim::trace::TraceFile file;
    file.Frequency = 10000000;
    // Each counter gets a different value, so a file that swapped two counters would fail
    // ExpectSameCounters.
    file.Counters = {3, 5, 7, 11, 13};
    for (uint16_t n = 1; n <= 3; ++n) {
        cvsim::trace::TraceEvent e;
        e.Sequence = n;
        e.TimeStamp = 1000 * n;
        e.ThreadId = 4;
        e.Irql = DISPATCH_LEVEL;
        e.ProviderGuid = FakeControlGuid1;
        e.MessageGuid = FakeMessageGuid;
        e.Number = static_cast<uint16_t>(10 + n);
        e.MessageFlags = AllMessageFlags;
        e.Level = 4;
        e.Flag = 2;
        for (uint8_t w : {uint8_t{4}, uint8_t{8}, uint8_t{16}}) {
            cvsim::trace::TraceValue v;
            for (uint8_t i = 0; i < w; ++i) {
                // The largest byte is 3*16+15 = 63, so the cast never truncates.
                v.Bytes.push_back(static_cast<uint8_t>(n * 16 + i));
            }
            e.Values.push_back(v);
        }
        if (n == 2) {
            // The values are built and then cleared, so event 2's record holds only the fixed
            // part.
            e.Values.clear(); // an event without values
        }
        file.Events.push_back(e);
    }
    return file;
}

void ExpectSameCounters(const cvsim::trace::SessionCounters& a, const cvsim::trace::SessionCounters& b) {
    EXPECT_EQ(a.Kept, b.Kept);
    EXPECT_EQ(a.FilteredOut, b.FilteredOut);
    EXPECT_EQ(a.LostBufferFull, b.LostBufferFull);
    EXPECT_EQ(a.LostTooLarge, b.LostTooLarge);
    EXPECT_EQ(a.LostAfterDisable, b.LostAfterDisable);
}

void ExpectSameEvents(const std::vector<cvsim::trace::TraceEvent>& a,
                      const std::vector<cvsim::trace::TraceEvent>& b) {
    // Stops before indexing if the lengths differ, because both vectors are walked by the same
    // index.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].Sequence, b[i].Sequence);
        EXPECT_EQ(a[i].TimeStamp, b[i].TimeStamp);
        EXPECT_EQ(a[i].ThreadId, b[i].ThreadId);
        EXPECT_EQ(a[i].Irql, b[i].Irql);
        EXPECT_TRUE(IsEqualGUID(a[i].ProviderGuid, b[i].ProviderGuid));
        EXPECT_TRUE(IsEqualGUID(a[i].MessageGuid, b[i].MessageGuid));
        EXPECT_EQ(a[i].Number, b[i].Number);
        EXPECT_EQ(a[i].MessageFlags, b[i].MessageFlags);
        EXPECT_EQ(a[i].Level, b[i].Level);
        EXPECT_EQ(a[i].Flag, b[i].Flag);
        // The value count is asserted before the inner loop reads b's values at the same index.
        ASSERT_EQ(a[i].Values.size(), b[i].Values.size());
        for (size_t v = 0; v < a[i].Values.size(); ++v) {
            EXPECT_EQ(a[i].Values[v].Bytes, b[i].Values[v].Bytes);
        }
    }
}

} // namespace

// An item's bytes live in place up to 16 and on the heap beyond; whatever the way across that line,
// they read as a vector given the same writes would.
TEST(TraceFileTest, TraceBytesHoldWhatAVectorWouldAcrossTheInPlaceLimit) {
    // A positive entry pushes that many bytes, a negative one resizes to its magnitude, and 0
    // writes new values over every byte.
    const std::vector<std::vector<int>> scripts = {
        {16, 1, 3},         // pushed across the limit
        {5, -40, 0, 2},     // grown past it by a resize, written, then pushed
        {30, 0, -16},       // back into place, keeping the first 16 as written on the heap
        {30, 0, -3, 14, 1}, // and back out again
        {4, -9, 0, -2},     // in place throughout
    };
    // Every script starts from an empty TraceBytes and runs beside a std::vector that serves as
    // the reference.
    for (size_t s = 0; s < scripts.size(); ++s) {
        cvsim::trace::TraceBytes bytes;
        std::vector<uint8_t> reference;
        uint8_t next = 1;
        for (int step : scripts[s]) {
            if (step == 0) {
                for (size_t i = 0; i < reference.size(); ++i, ++next) {
                    // Writes through operator[], so a byte reached after a move between in-place
                    // and heap storage must be writable, not just readable.
                    bytes[i] = next;
                    reference[i] = next;
                }
            } else if (step > 0) {
                for (int i = 0; i < step; ++i, ++next) {
                    bytes.push_back(next);
                    reference.push_back(next);
                }
            } else {
                bytes.resize(static_cast<size_t>(-step));
                reference.resize(static_cast<size_t>(-step));
            }
            // Compared after every step, so the first divergence is reported together with its
            // script number.
            ASSERT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), reference) << "script " << s;
        }
        // The original is emptied after copying, so the copy has to hold its own bytes rather than
        // depend on the original's storage.
        const cvsim::trace::TraceBytes copy = bytes;
        bytes.resize(0);
        EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.end()), reference) << "script " << s;
    }
}

TEST(TraceFileTest, SessionWrittenToAFileReadsBackTheSame) {
    cvsim::System system;
    FakeTraceDriver driver;
    driver.ControlGuid = FakeControlGuid1;
    ASSERT_EQ(driver.Load(system, "fake"), STATUS_SUCCESS);
    // No classifier. The second argument limits the session so that only two of the three messages
    // are kept; the assertion after the loop counts the third as lost to a full buffer.
    cvsim::trace::Session session({}, 2);
    ASSERT_TRUE(session.Enable(FakeControlGuid1, 0x1, 4));
    const uint32_t a = 1;
    const uint64_t b = 2;
    for (USHORT n = 0; n < 3; ++n) {
        // Advancing the clock before each send gives every event a different time stamp to
        // compare.
        cvsim::Clock::AdvanceMs(1);
        // Each item is a (pointer, length) pair. The cast makes the terminating null pass through
        // the variadic call as a pointer rather than as nullptr_t.
        driver.Send(driver.Logger(), AllMessageFlags, &FakeMessageGuid, n, &a, sizeof(a), &b, sizeof(b),
                    static_cast<const void*>(nullptr));
    }
    ASSERT_EQ(session.Counters().LostBufferFull, 1u); // the third did not fit
    const std::string path = TempPath("session");
    std::string error;
    ASSERT_TRUE(session.WriteFile(path, &error)) << error;
    std::optional<cvsim::trace::TraceFile> file = cvsim::trace::ReadTraceFile(path, &error);
    // Removed before the assertions below, so a failing ASSERT does not leave the file behind.
    std::remove(path.c_str());
    ASSERT_TRUE(file.has_value()) << error;
    EXPECT_TRUE(file->Damage.empty()) << file->Damage;
    // The file records the clock frequency, so a reader can turn time stamps into time.
    EXPECT_EQ(file->Frequency, cvsim::Clock::Frequency());
    ExpectSameCounters(file->Counters, session.Counters());
    ExpectSameEvents(file->Events, session.Events());
}

TEST(TraceFileTest, EncodedFileDecodesToTheSameEvents) {
    const cvsim::trace::TraceFile file = SampleFile();
    std::vector<uint8_t> bytes = cvsim::trace::EncodeTraceFile(file);
    // Header of 72 bytes, three records of fixed part 72 bytes, values 4+4, 4+8, 4+16 in two of them.
    EXPECT_EQ(bytes.size(), 72u + 3 * 72 + 2 * (8 + 12 + 20));
    std::string error;
    std::optional<cvsim::trace::TraceFile> back = cvsim::trace::DecodeTraceFile(bytes, &error);
    ASSERT_TRUE(back.has_value()) << error;
    EXPECT_TRUE(back->Damage.empty()) << back->Damage;
    EXPECT_EQ(back->Frequency, file.Frequency);
    ExpectSameCounters(back->Counters, file.Counters);
    ExpectSameEvents(back->Events, file.Events);
}

TEST(TraceFileTest, AFileWithADamagedHeaderIsRefused) {
    const std::vector<uint8_t> good = cvsim::trace::EncodeTraceFile(SampleFile());
    struct Damage {
        const char* Name;
        std::function<void(std::vector<uint8_t>&)> Apply;
    };
    const Damage damages[] = {
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
        {"wrong magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
        {"unknown version", [](std::vector<uint8_t>& b) { b[8] = 9; }},
        {"header cut short", [](std::vector<uint8_t>& b) { b.resize(40); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.Name);
        // Each damage is applied to its own copy of the good encoding, so cases never accumulate.
        std::vector<uint8_t> bytes = good;
        d.Apply(bytes);
        std::string error;
        EXPECT_FALSE(cvsim::trace::DecodeTraceFile(bytes, &error).has_value());
        // A refused file must always come with a reason.
        EXPECT_FALSE(error.empty());
    }

    std::string error;
    // The path is never written, so opening it fails before any decoding starts.
    EXPECT_FALSE(cvsim::trace::ReadTraceFile(TempPath("missing"), &error).has_value());
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

// Past a good header every intact record is kept and the first damage is reported. The sample's
// records are 112, 72 and 112 bytes long, after the 72-byte header.
TEST(TraceFileTest, DamagedRecordsStopTheReadingAfterEveryIntactRecord) {
    const cvsim::trace::TraceFile sample = SampleFile();
    const std::vector<uint8_t> good = cvsim::trace::EncodeTraceFile(sample);
    // Records begin right after the 72-byte header, and each starts with its 32-bit size, which
    // put32 overwrites.
    const size_t firstRecord = 72;
    // Writes v little-endian: 116 becomes 74 00 00 00.
    auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    struct Damage {
        const char* Name;
        size_t IntactRecords;
        std::function<void(std::vector<uint8_t>&)> Apply;
    };
    const Damage damages[] = {
        {"cut in the last record", 2, [](std::vector<uint8_t>& b) { b.pop_back(); }},
        {"cut between records", 1, [](std::vector<uint8_t>& b) { b.resize(72 + 112); }},
        {"cut in a record's size", 1, [](std::vector<uint8_t>& b) { b.resize(72 + 112 + 2); }},
        {"more records announced", 3, [](std::vector<uint8_t>& b) { b[24] = 4; }},
        {"fewer records announced", 2, [](std::vector<uint8_t>& b) { b[24] = 2; }},
        {"record shorter than its fixed part", 0,
         [&](std::vector<uint8_t>& b) { put32(b, firstRecord, 40); }},
        {"value wider than its record", 0,
         [&](std::vector<uint8_t>& b) { put32(b, firstRecord + 72, 1000); }},
        {"record longer than its values", 0,
         [&](std::vector<uint8_t>& b) {
             // The record claims 72 + 40 + 4 = 116 bytes, and four zero bytes are inserted after
             // its 40 bytes of values. The size therefore matches the bytes, but the values end 4
             // bytes before the record does.
             put32(b, firstRecord, 72 + 40 + 4);
             b.insert(b.begin() + firstRecord + 72 + 40, {0, 0, 0, 0});
         }},
        // Bytes enough for it follow, so only the limit stops a reader from holding it all.
        {"record beyond the size limit", 1,
         [&](std::vector<uint8_t>& b) {
             // Offset 72 + 112 is the second record's size. Zeros are appended so the claimed
             // bytes really exist, which leaves only the first record intact.
             put32(b, firstRecord + 112, cvsim::trace::MaxTraceRecordSize + 4);
             b.resize(b.size() + cvsim::trace::MaxTraceRecordSize + 4, 0);
         }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.Name);
        std::vector<uint8_t> bytes = good;
        d.Apply(bytes);
        std::string error;
        std::optional<cvsim::trace::TraceFile> file = cvsim::trace::DecodeTraceFile(bytes, &error);
        // A damaged record still yields a file, carrying the records read before the damage and a
        // Damage description.
        ASSERT_TRUE(file.has_value()) << error;
        EXPECT_FALSE(file->Damage.empty());
        // The counters come from the intact header, so they survive any damage past it.
        ExpectSameCounters(file->Counters, sample.Counters);
        ExpectSameEvents(file->Events, std::vector<cvsim::trace::TraceEvent>(
                                           sample.Events.begin(),
                                           sample.Events.begin() + static_cast<ptrdiff_t>(d.IntactRecords)));

        // The file reader, which holds one record at a time, reads the same from disk.
        const std::string path = TempPath("damaged");
        // The temporary stream is destroyed at the end of this full expression, which flushes and
        // closes the file before ReadTraceFile opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::optional<cvsim::trace::TraceFile> read = cvsim::trace::ReadTraceFile(path, &error);
        std::remove(path.c_str());
        ASSERT_TRUE(read.has_value()) << error;
        // The streaming reader must stop at the same place and give the same reason as the
        // in-memory decoder.
        EXPECT_EQ(read->Damage, file->Damage);
        ExpectSameEvents(read->Events, file->Events);
    }
}
