/*
 * Turns driver values into readable text for the commands' reports and prints the endpoint
 * listing. Status maps a handful of known NTSTATUS codes to their names and any other code to
 * hexadecimal. Section and Line print nothing at quiet verbosity, so every report built from them
 * goes silent together. PrintEndpoints walks each endpoint, then its pins, then their format
 * lists, and names the pin types and categories through the two local helpers.
 */
#include "demo_report.h"

#include "command_registry.h"

#include "audiostack/endpoints.h"

#include <cstdarg>
#include <cstdio>

namespace corvane {

namespace {

std::string PinTypeName(ACX_PIN_TYPE type) {
    // Any pin type other than sink or source is shown as "invalid".
    return type == AcxPinTypeSink ? "sink" : type == AcxPinTypeSource ? "source" : "invalid";
}

// A missing category prints "none", the three known GUIDs print their symbol, and any other GUID
// is printed through GuidText.
std::string CategoryName(const std::optional<GUID>& category) {
    if (!category) {
        return "none";
    }
    if (IsEqualGUID(*category, KSCATEGORY_AUDIO)) {
        return "KSCATEGORY_AUDIO";
    }
    if (IsEqualGUID(*category, KSNODETYPE_SPEAKER)) {
        return "KSNODETYPE_SPEAKER";
    }
    if (IsEqualGUID(*category, KSNODETYPE_LINE_CONNECTOR)) {
        return "KSNODETYPE_LINE_CONNECTOR";
    }
    return cvhost::GuidText(*category);
}

} // namespace

std::string Status(NTSTATUS status) {
    char text[16];
    // The hex text is formatted before the switch and used only by the default case. Casting to
    // uint32_t prints a negative NTSTATUS as its bit pattern, not with a sign: "0x" plus 8 digits
    // plus the terminator fit in the 16 bytes.
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<uint32_t>(status));
    switch (status) {
        case STATUS_SUCCESS:
            return "STATUS_SUCCESS";
        case STATUS_INVALID_PARAMETER:
            return "STATUS_INVALID_PARAMETER";
        case STATUS_INVALID_DEVICE_STATE:
            return "STATUS_INVALID_DEVICE_STATE";
        case STATUS_NO_MATCH:
            return "STATUS_NO_MATCH";
        case STATUS_DEVICE_BUSY:
            return "STATUS_DEVICE_BUSY";
        case STATUS_NOT_SUPPORTED:
            return "STATUS_NOT_SUPPORTED";
        case STATUS_INSUFFICIENT_RESOURCES:
            return "STATUS_INSUFFICIENT_RESOURCES";
        default:
            return text;
    }
}

void Section(const char* title) {
    if (CurrentVerbosity() == Verbosity::Quiet) {
        return;
    }
    std::printf("\n== %s ==\n", title);
}

// The format attribute lets the compiler check each call's arguments against its format string.
// Each call prints one line, indented by two spaces and ended with a newline.
__attribute__((format(printf, 1, 2))) void Line(const char* format, ...) {
    if (CurrentVerbosity() == Verbosity::Quiet) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    std::printf("  ");
    std::vprintf(format, args);
    std::printf("\n");
    va_end(args);
}

void PrintEndpoints(const std::vector<cvhost::Endpoint>& endpoints) {
    Section("Endpoints");
    for (const cvhost::Endpoint& endpoint : endpoints) {
        Line("%s: %s circuit, component id %s", endpoint.Name.c_str(),
             endpoint.Type == AcxCircuitTypeRender    ? "render"
             : endpoint.Type == AcxCircuitTypeCapture ? "capture"
                                                      : "other",
             endpoint.ComponentId ? cvhost::GuidText(*endpoint.ComponentId).c_str() : "none");
        for (const cvhost::EndpointPin& pin : endpoint.Pins) {
            // The stream count is shown as a number only when the driver reported it and it is not
            // NoStreamLimit; otherwise it reads "unlimited".
            std::string limit = pin.MaxStreamsKnown && pin.MaxStreams != cvsim::acx::NoStreamLimit
                                    ? std::to_string(pin.MaxStreams)
                                    : "unlimited";
            Line("  pin: %s, %s, streams %s", PinTypeName(pin.Type).c_str(),
                 CategoryName(pin.Category).c_str(), limit.c_str());
            for (const cvhost::EndpointFormatList& list : pin.Lists) {
                // The mode name is left-justified in 14 columns. "last" is the list's final
                // format, or "none" for an empty list. The c_str() pointers of the temporary
                // strings stay valid until the whole Line call has finished.
                Line("    %-14s list: %zu formats, default %s, last %s", list.ModeName.c_str(),
                     list.Formats.size(), list.Default ? cvhost::Describe(*list.Default).c_str() : "none",
                     list.Formats.empty() ? "none" : cvhost::Describe(list.Formats.back()).c_str());
            }
        }
    }
}

} // namespace corvane
