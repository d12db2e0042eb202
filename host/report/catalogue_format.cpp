// Text forms of decoded events, for the tracedecode program and for test failure messages.
#include "cv_trace_decode.h"

#include <cstdio>

namespace cvtrace {

// Status prints as 0x and at least eight uppercase hex digits (1 gives 0x00000001), Ptr as
// unpadded lowercase hex (255 gives 0xff); U32 and U64 leave the switch for plain decimal.
std::string FormatValue(const DecodedValue& value) {
    char text[32];
    switch (value.Kind) {
        case ValueKind::Guid:
            return FormatGuid(value.Guid);
        case ValueKind::Status:
            std::snprintf(text, sizeof(text), "0x%08llX", static_cast<unsigned long long>(value.Number));
            return text;
        case ValueKind::Ptr:
            std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value.Number));
            return text;
        case ValueKind::U32:
        case ValueKind::U64:
            break;
    }
    return std::to_string(value.Number);
}

std::string FormatEvent(const cvsim::trace::TraceEvent& event, int64_t frequency) {
    DecodedEvent decoded = Decode(event);
    char head[96];
    std::string line;
    std::snprintf(head, sizeof(head), "%6llu ", static_cast<unsigned long long>(event.Sequence));
    line += head;
    if (frequency > 0) {
        // Whole seconds and the remainder apart, so that large counter values keep their precision.
        const uint64_t stamp = static_cast<uint64_t>(event.TimeStamp);
        const uint64_t f = static_cast<uint64_t>(frequency);
        // Example: stamp 25000005 at frequency 10000000 is 2 whole seconds; the remainder 5000005
        // scales to 500000 microseconds, printed as 2.500000s.
        const uint64_t micro = (stamp % f) * 1000000 / f;
        std::snprintf(head, sizeof(head), "%8llu.%06llus ", static_cast<unsigned long long>(stamp / f),
                      static_cast<unsigned long long>(micro));
    } else {
        // Without a positive frequency the raw counter value is printed instead.
        std::snprintf(head, sizeof(head), "%16lld ", static_cast<long long>(event.TimeStamp));
    }
    line += head;
    line += BuildName(decoded.Build);
    line += ' ';
    // Unit is only set when a build matched, so an unknown GUID shows ? here.
    line += decoded.Build >= 0 ? UnitName(decoded.Unit) : "?";
    line += ' ';
    // The catalogue's level wins for a known event; otherwise the level the event carried is
    // shown.
    line += decoded.Info != nullptr ? LevelName(decoded.Info->Level) : LevelName(event.Level);
    line += ' ';
    line += decoded.Name();
    line += '(' + std::to_string(event.Number) + ')';
    for (const DecodedValue& value : decoded.Values) {
        line += ' ' + value.Name + '=' + FormatValue(value);
    }
    if (!decoded.Ok()) {
        line += "  [" + decoded.Problem + "]";
    }
    return line;
}

} // namespace cvtrace
