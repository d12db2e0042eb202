// The device's endpoints as the audio stack enumerates them: each circuit with its name, type and
// component id, its pins, and every format list of its streaming pin.
#pragma once

#include "audiostack/wave_format.h"

#include <cvsim/acx.h>

#include <optional>
#include <string>
#include <vector>

namespace cvhost {

struct EndpointFormatList {
    std::string ModeName;              // "raw", "default", "communications" or the GUID
    std::optional<GUID> Mode;          // empty for the raw-mode list
    std::vector<ClientFormat> Formats; // in list order; entries the host cannot read are skipped
    size_t UnreadableFormats = 0;
    std::optional<ClientFormat> Default;
};

struct EndpointPin {
    ACXPIN Handle = nullptr;
    ACX_PIN_TYPE Type = AcxPinTypeOther;
    ACX_PIN_COMMUNICATION Communication = AcxPinCommunicationNone;
    std::optional<GUID> Category;
    ULONG MaxStreams = cvsim::acx::NoStreamLimit;
    bool MaxStreamsKnown = false;
    std::vector<EndpointFormatList> Lists; // raw first, then per mode in assignment order
};

struct Endpoint {
    ACXCIRCUIT Circuit = nullptr;
    std::string Name; // UTF-8
    ACX_CIRCUIT_TYPE Type = AcxCircuitTypeOther;
    std::optional<GUID> ComponentId;
    std::vector<EndpointPin> Pins;

    // The pin streams are opened on: the first pin that carries format lists.
    const EndpointPin* StreamingPin() const;
};

std::vector<Endpoint> EnumerateEndpoints(WDFDEVICE device);
std::optional<Endpoint> FindEndpoint(WDFDEVICE device, ACX_CIRCUIT_TYPE type);

std::string GuidText(const GUID& guid);
std::string ModeName(const GUID& mode);
std::string Utf8(const std::u16string& text);

} // namespace cvhost
