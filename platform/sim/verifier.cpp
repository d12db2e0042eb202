// The verifier's report channel: abort with a message that names the rule and the call, or record
// the report while a test's VerifierRecorder exists.
#include "core_internal.h"

#include <algorithm>
#include <cstdlib>

namespace cvsim {
namespace {

// Shared by VerifierViolation and every VerifierRecorder: Recorders counts the recorders alive,
// Reports collects violations only while that count is above zero, and Mutex guards both.
struct VerifierState {
    std::mutex Mutex;
    int Recorders = 0;
    std::vector<VerifierReport> Reports;
};

VerifierState& Verifier() {
    static VerifierState state;
    return state;
}

// LimitNs and Fatal are atomics so the per-callback paths can read them without the mutex; the
// counters and Longest change only under Mutex.
struct DpcRecord {
    std::mutex Mutex;
    std::atomic<std::chrono::nanoseconds::rep> LimitNs{
        std::chrono::nanoseconds(DpcTimes::DefaultLimit).count()};
    std::atomic<bool> Fatal{false};
    uint64_t Callbacks = 0;
    uint64_t CpuTimed = 0;
    uint64_t OverLimit = 0;
    uint64_t OverLimitOnProcessor = 0;
    std::vector<DpcCallbackTime> Longest; // longest first, at most DpcTimes::LongestKept
};

DpcRecord& Dpc() {
    static DpcRecord record;
    return record;
}

// vsnprintf consumes the va_list it is given, so the length is measured on a copy and the text is
// written from the original. Example: "IRQL %u" with 2 measures 6, is written into 7 bytes to hold
// the terminator, then trimmed to 6. A zero or negative length gives an empty string.
std::string FormatDetails(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

} // namespace

// While any recorder is alive the report is stored and the call returns, so callers still return a
// status after reporting; with no recorder it prints and aborts, never returning.
void VerifierViolation(const char* rule, const char* call, const char* detailsFormat, ...) {
    va_list args;
    va_start(args, detailsFormat);
    std::string details = FormatDetails(detailsFormat, args);
    va_end(args);

    VerifierState& verifier = Verifier();
    {
        std::lock_guard lock(verifier.Mutex);
        if (verifier.Recorders > 0) {
            verifier.Reports.push_back({rule, call, details});
            return;
        }
    }
    // The lock is already released here; the flush gets the message out before the process ends.
    std::fprintf(stderr, "CV VERIFIER: %s: %s: %s\n", rule, call, details.c_str());
    std::fflush(stderr);
    std::abort();
}

VerifierRecorder::VerifierRecorder() {
    std::lock_guard lock(Verifier().Mutex);
    ++Verifier().Recorders;
}

VerifierRecorder::~VerifierRecorder() {
    std::lock_guard lock(Verifier().Mutex);
    // Recorders nest: only the last one's destruction clears the shared list, so an inner recorder
    // going away keeps the outer one's reports.
    if (--Verifier().Recorders == 0) {
        Verifier().Reports.clear();
    }
}

std::vector<VerifierReport> VerifierRecorder::Reports() const {
    std::lock_guard lock(Verifier().Mutex);
    return Verifier().Reports;
}

bool VerifierRecorder::Saw(const std::string& rule) const {
    std::lock_guard lock(Verifier().Mutex);
    for (const VerifierReport& report : Verifier().Reports) {
        if (report.Rule == rule) {
            return true;
        }
    }
    return false;
}

void VerifierRecorder::Clear() {
    std::lock_guard lock(Verifier().Mutex);
    Verifier().Reports.clear();
}

// Leaves the recorder count alone, so live recorders keep recording; the DPC limit and non-fatal
// mode are restored before the DPC tallies are zeroed.
void ResetVerifier() {
    {
        std::lock_guard lock(Verifier().Mutex);
        Verifier().Reports.clear();
    }
    DpcTimes::SetLimit(DpcTimes::DefaultLimit);
    DpcTimes::SetFatal(false);
    DpcTimes::Reset();
    SpecialPool::SetPlacement(SpecialPool::RunPlacement());
    ResetLockOrder();
}

// In fatal mode every callback is timed on the processor so no overrun escapes; otherwise a
// per-thread counter picks the first call and every CpuSampleEvery-th after it, e.g. with 4, calls
// 1, 5 and 9 on that thread.
bool ShouldTimeDpcOnProcessor() {
    if (Dpc().Fatal.load(std::memory_order_relaxed)) {
        return true;
    }
    thread_local uint32_t callbacks = 0;
    return callbacks++ % DpcTimes::CpuSampleEvery == 0;
}

void RecordDpcTime(const char* callbackName, std::chrono::nanoseconds time,
                   std::chrono::nanoseconds cpuTime) {
    DpcRecord& record = Dpc();
    const std::chrono::nanoseconds limit(record.LimitNs.load());
    const bool over = time > limit;
    // A negative cpuTime means the processor time was not sampled; such a callback can count
    // toward OverLimit but never toward OverLimitOnProcessor.
    const bool cpuTimed = cpuTime.count() >= 0;
    // Judged on the processor's time: a callback that was preempted did not run long itself.
    const bool overOnProcessor = cpuTimed && cpuTime > limit;
    {
        std::lock_guard lock(record.Mutex);
        ++record.Callbacks;
        record.CpuTimed += cpuTimed ? 1 : 0;
        record.OverLimit += over ? 1 : 0;
        record.OverLimitOnProcessor += overOnProcessor ? 1 : 0;
        auto& longest = record.Longest;
        // Longest stays sorted longest first: the new entry goes before the first strictly shorter
        // one, so ties keep arrival order, and the tail is trimmed. With LongestKept 3, [9,5,2]
        // plus 6 gives [9,6,5], and a 2 arriving at the full list is skipped.
        if (longest.size() < DpcTimes::LongestKept || time > longest.back().Time) {
            auto at = std::find_if(longest.begin(), longest.end(),
                                   [&](const DpcCallbackTime& kept) { return time > kept.Time; });
            longest.insert(at, DpcCallbackTime{callbackName, time, cpuTime, PerformanceCounter()});
            if (longest.size() > DpcTimes::LongestKept) {
                longest.pop_back();
            }
        }
    }
    // Raised outside the record's mutex, and only for a processor-time overrun in fatal mode; the
    // microsecond figures truncate, so 1999 ns prints as 1.
    if (overOnProcessor && record.Fatal.load()) {
        VerifierViolation(rules::DpcTimeLimit, callbackName,
                          "ran %lld us at DISPATCH_LEVEL (%lld us on the processor), limit %lld us",
                          static_cast<long long>(time.count() / 1000),
                          static_cast<long long>(cpuTime.count() / 1000),
                          static_cast<long long>(limit.count() / 1000));
    }
}

void DpcTimes::SetLimit(std::chrono::nanoseconds limit) {
    Dpc().LimitNs = limit.count();
}

void DpcTimes::SetFatal(bool fatal) {
    Dpc().Fatal = fatal;
}

DpcTimeSummary DpcTimes::Snapshot() {
    DpcRecord& record = Dpc();
    std::lock_guard lock(record.Mutex);
    return DpcTimeSummary{std::chrono::nanoseconds(record.LimitNs.load()),
                          record.Callbacks,
                          record.OverLimit,
                          record.OverLimitOnProcessor,
                          record.Longest,
                          record.CpuTimed};
}

// Zeroes the tallies only; the limit and fatal mode stay as they were set.
void DpcTimes::Reset() {
    DpcRecord& record = Dpc();
    std::lock_guard lock(record.Mutex);
    record.Callbacks = 0;
    record.CpuTimed = 0;
    record.OverLimit = 0;
    record.OverLimitOnProcessor = 0;
    record.Longest.clear();
}

// One totals line, then one line per kept callback, longest first; snprintf cuts each line to 160
// bytes, and an unsampled callback shows the default text instead of its processor time.
std::string VerifierSummary() {
    DpcTimeSummary dpc = DpcTimes::Snapshot();
    auto micros = [](std::chrono::nanoseconds time) { return static_cast<double>(time.count()) / 1000.0; };
    char line[160];
    std::snprintf(
        line, sizeof line,
        "DISPATCH_LEVEL callbacks: %llu timed, %llu over the %.0f us limit (%llu of %llu timed on the "
        "processor)\n",
        static_cast<unsigned long long>(dpc.Callbacks), static_cast<unsigned long long>(dpc.OverLimit),
        micros(dpc.Limit), static_cast<unsigned long long>(dpc.OverLimitOnProcessor),
        static_cast<unsigned long long>(dpc.CpuTimed));
    std::string text = line;
    for (const DpcCallbackTime& callback : dpc.Longest) {
        char cpu[48] = "processor time not sampled";
        if (callback.CpuTime.count() >= 0) {
            std::snprintf(cpu, sizeof cpu, "%.1f us on the processor", micros(callback.CpuTime));
        }
        std::snprintf(line, sizeof line, "  %-28s %10.1f us (%s) at counter %lld\n",
                      callback.Callback.c_str(), micros(callback.Time), cpu,
                      static_cast<long long>(callback.Counter));
        text += line;
    }
    return text;
}

} // namespace cvsim
