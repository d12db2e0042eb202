// The verifier's report channel: abort with a message that names the rule and the call, or record
// the report while a test's VerifierRecorder exists.
#include "core_internal.h"

#include <cstdlib>

namespace cvsim {
namespace {

struct VerifierState {
    std::mutex Mutex;
    int Recorders = 0;
    std::vector<VerifierReport> Reports;
};

VerifierState& Verifier() {
    static VerifierState state;
    return state;
}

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

void ResetVerifier() {
    std::lock_guard lock(Verifier().Mutex);
    Verifier().Reports.clear();
}

} // namespace cvsim
