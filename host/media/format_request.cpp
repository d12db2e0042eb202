/*
 * Parses the RATE:CH:TYPE text people type for a stream format into a FormatRequest, and prints a
 * whole format back in the same form. SplitFields cuts the text at colons. ParseRate takes the
 * first field, as plain Hz or with a k suffix and up to three decimals. A count check takes the
 * second field and the sample-type names the third. Each step writes a message naming its field to
 * *error, and the request is stored only after every given field passed. ParseFormat builds on
 * ParseFormatRequest and also insists that all three fields are given.
 */
#include "media/format_request.h"

#include <cctype>
#include <vector>

namespace cvmedia {

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

// Every sample kind a TYPE field may name; both the type check and the hint for a misplaced type
// walk this list.
constexpr SampleKind AllKinds[] = {SampleKind::Pcm16, SampleKind::Pcm24, SampleKind::Pcm32,
                                   SampleKind::Float32};

// There is always at least one field, even for empty text: "" gives [""] and "::f32" gives ["",
// "", "f32"], so callers read fields[0] without a size check.
std::vector<std::string> SplitFields(const std::string& text) {
    std::vector<std::string> fields(1);
    for (char c : text) {
        if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

bool AllDigits(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Digits only, kept below 10^18 so that no value wraps on the way to the range check.
std::optional<uint64_t> Whole(const std::string& text) {
    if (!AllDigits(text) || text.size() > 18) {
        return std::nullopt;
    }
    return std::stoull(text);
}

bool IsTypeName(const std::string& text) {
    for (SampleKind kind : AllKinds) {
        if (TypeName(kind) == text) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string TypeName(SampleKind kind) {
    return cvhost::KindName(kind);
}

// Gives the same spelling the parser accepts, for example "48000:2:s16", so the text parses back
// to the same format.
std::string FormatText(const ClientFormat& format) {
    return std::to_string(format.SampleRate) + ":" + std::to_string(format.Channels) + ":" +
           TypeName(format.Kind);
}

// Each field that was given replaces the one in `base`; unset fields keep base's values.
ClientFormat FormatRequest::Over(const ClientFormat& base) const {
    return {Rate.value_or(base.SampleRate), Channels.value_or(base.Channels), Kind.value_or(base.Kind)};
}

bool ParseRate(const std::string& text, uint32_t* rate, std::string* error) {
    const std::string wrong = "rate '" + text + "' ";
    uint64_t hz = 0;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'K')) {
        // 48k, 44.1k, 22.05k: kHz with at most three decimals, so the result is a whole number of Hz.
        const std::string number = text.substr(0, text.size() - 1);
        const size_t dot = number.find('.');
        const std::string whole = number.substr(0, dot);
        std::string decimals = dot == std::string::npos ? "" : number.substr(dot + 1);
        // An empty whole part (".5k") or empty decimals ("48.k") fail AllDigits and are rejected,
        // as are more than three decimals.
        if (!Whole(whole) || (dot != std::string::npos && (!AllDigits(decimals) || decimals.size() > 3))) {
            *error = wrong + "is not a number of Hz (48000, 48k or 44.1k)";
            return false;
        }
        // Pads the decimals to thousandths: "44.1k" gives 44 * 1000 + 100 = 44100, "22.05k" gives
        // 22 * 1000 + 50 = 22050, and "48k" gives 48000.
        decimals.resize(3, '0');
        hz = *Whole(whole) * 1000 + std::stoull(decimals);
    } else if (std::optional<uint64_t> value = Whole(text)) {
        hz = *value;
    } else {
        *error = wrong + "is not a number of Hz (48000, 48k or 44.1k)";
        return false;
    }
    // Both the k form and plain Hz reach the same bounds check; on any failure *rate is left as it
    // was.
    if (hz < MinimumRate || hz > MaximumRate) {
        *error = wrong + "is outside " + std::to_string(MinimumRate) + " to " + std::to_string(MaximumRate) +
                 " Hz";
        return false;
    }
    *rate = static_cast<uint32_t>(hz);
    return true;
}

bool ParseFormatRequest(const std::string& text, FormatRequest* request, std::string* error) {
    const std::vector<std::string> fields = SplitFields(text);
    // More than two colons means more than three fields.
    if (fields.size() > 3) {
        *error = "'" + text + "' has more than RATE:CH:TYPE";
        return false;
    }
    // Fields are gathered in a local request, so *request is untouched when any field fails.
    FormatRequest parsed;
    if (!fields[0].empty()) {
        uint32_t rate = 0;
        if (!ParseRate(fields[0], &rate, error)) {
            // When the rate field is really a type name such as "f32", the message points at the
            // form that leaves rate and channels empty.
            if (IsTypeName(fields[0])) {
                *error += "; to give only the sample type write ::" + fields[0];
            }
            return false;
        }
        parsed.Rate = rate;
    }
    if (fields.size() > 1 && !fields[1].empty()) {
        const std::optional<uint64_t> channels = Whole(fields[1]);
        // Zero, non-numbers and counts above MaximumChannels all get the same message.
        if (!channels || *channels == 0 || *channels > MaximumChannels) {
            *error =
                "channels '" + fields[1] + "' is not a count from 1 to " + std::to_string(MaximumChannels);
            return false;
        }
        parsed.Channels = static_cast<uint32_t>(*channels);
    }
    if (fields.size() > 2 && !fields[2].empty()) {
        for (SampleKind kind : AllKinds) {
            if (TypeName(kind) == fields[2]) {
                parsed.Kind = kind;
            }
        }
        if (!parsed.Kind) {
            *error = "sample type '" + fields[2] + "' is none of s16, s24, s32, f32";
            return false;
        }
    }
    *request = parsed;
    return true;
}

std::optional<ClientFormat> ParseFormat(const std::string& text, std::string* error) {
    std::string ignored;
    // Callers may pass no error string; the messages then go to a local and are dropped.
    std::string* why = error != nullptr ? error : &ignored;
    FormatRequest request;
    if (!ParseFormatRequest(text, &request, why)) {
        return std::nullopt;
    }
    if (!request.Complete()) {
        *why = "'" + text + "' needs every field: RATE:CH:TYPE";
        return std::nullopt;
    }
    // The request is complete here, so the empty base supplies nothing.
    return request.Over({});
}

} // namespace cvmedia
