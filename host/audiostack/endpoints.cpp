/*
 * Builds a host-side snapshot of a device's circuits. EnumerateEndpoints reads each circuit that
 * cvsim::acx reports, ReadEndpoint copies its identity and pins, and ReadList turns each pin's raw
 * and per-mode format lists into ClientFormats, counting the entries FormatFromWave rejects.
 * GuidText, ModeName and Utf8 produce the printable names.
 */
#include "audiostack/endpoints.h"

#include <cstdio>

namespace cvhost {

std::string GuidText(const GUID& guid) {
    char text[40];
    // Prints the GUID in brace form with upper-case hex; the text is 38 characters plus the
    // terminator, which fits the 40-byte buffer.
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string ModeName(const GUID& mode) {
    if (IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_RAW)) {
        return "raw";
    }
    if (IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_DEFAULT)) {
        return "default";
    }
    if (IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS)) {
        return "communications";
    }
    // Modes other than the three known ones are shown as their GUID text.
    return GuidText(mode);
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    // Each UTF-16 unit is encoded on its own: below 0x80 as one byte, below 0x800 as two,
    // otherwise as three; for example U+00E9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
    for (char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

namespace {

EndpointFormatList ReadList(const cvsim::acx::FormatListInfo& info, std::string modeName,
                            std::optional<GUID> mode) {
    EndpointFormatList list;
    list.ModeName = std::move(modeName);
    list.Mode = mode;
    for (size_t i = 0; i < info.Formats.size(); ++i) {
        ClientFormat format;
        // An unreadable entry is skipped but counted, and i still advances, so i keeps following
        // the driver's own list positions.
        if (!FormatFromWave(info.Formats[i].WaveFormatEx(), &format)) {
            ++list.UnreadableFormats;
            continue;
        }
        list.Formats.push_back(format);
        // DefaultIndex is a position in the driver's list, so a default entry that was itself
        // unreadable leaves Default empty.
        if (info.DefaultIndex && *info.DefaultIndex == i) {
            list.Default = format;
        }
    }
    return list;
}

Endpoint ReadEndpoint(const cvsim::acx::CircuitInfo& circuit) {
    Endpoint endpoint;
    endpoint.Circuit = circuit.Handle;
    endpoint.Name = Utf8(circuit.Name);
    endpoint.Type = circuit.Type;
    endpoint.ComponentId = circuit.ComponentId;
    for (const cvsim::acx::PinInfo& pinInfo : circuit.Pins) {
        EndpointPin pin;
        pin.Handle = pinInfo.Handle;
        pin.Type = pinInfo.Type;
        pin.Communication = pinInfo.Communication;
        pin.Category = pinInfo.Category;
        pin.MaxStreams = pinInfo.MaxStreams;
        pin.MaxStreamsKnown = pinInfo.MaxStreamsRead;
        // The raw list is added only when it has formats, and it has no mode GUID; mode lists
        // follow in the pin's order and are added even when empty.
        if (!pinInfo.RawFormats.Formats.empty()) {
            pin.Lists.push_back(ReadList(pinInfo.RawFormats, "raw", std::nullopt));
        }
        for (const cvsim::acx::ModeFormatListInfo& modeList : pinInfo.ModeFormats) {
            pin.Lists.push_back(ReadList(modeList.List, ModeName(modeList.Mode), modeList.Mode));
        }
        endpoint.Pins.push_back(std::move(pin));
    }
    return endpoint;
}

} // namespace

const EndpointPin* Endpoint::StreamingPin() const {
    for (const EndpointPin& pin : Pins) {
        // Any list counts, even one whose formats were all unreadable, because only the presence
        // of lists is checked.
        if (!pin.Lists.empty()) {
            return &pin;
        }
    }
    return nullptr;
}

std::vector<Endpoint> EnumerateEndpoints(WDFDEVICE device) {
    std::vector<Endpoint> endpoints;
    for (const cvsim::acx::CircuitInfo& circuit : cvsim::acx::Circuits(device)) {
        endpoints.push_back(ReadEndpoint(circuit));
    }
    return endpoints;
}

std::optional<Endpoint> FindEndpoint(WDFDEVICE device, ACX_CIRCUIT_TYPE type) {
    // Every circuit is enumerated and the first one of the wanted type is returned; later circuits
    // of that type are ignored.
    for (Endpoint& endpoint : EnumerateEndpoints(device)) {
        if (endpoint.Type == type) {
            return std::move(endpoint);
        }
    }
    return std::nullopt;
}

} // namespace cvhost
