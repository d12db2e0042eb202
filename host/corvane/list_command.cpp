// corvane list: what the driver shows the audio stack, enumerated through the driver itself.
#include "command_registry.h"
#include "demo_report.h"
#include "exit_codes.h"

#include "audiostack/cable_builds.h"
#include "audiostack/endpoints.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace corvane {

namespace {

// By default every cable is listed as text. Json switches the output to one JSON document covering
// all the cables.
struct ListOptions {
    std::string Cable = "all";
    bool Json = false;
};

// Any circuit type other than render or capture is named "other".
const char* CircuitTypeName(ACX_CIRCUIT_TYPE type) {
    return type == AcxCircuitTypeRender ? "render" : type == AcxCircuitTypeCapture ? "capture" : "other";
}

// Each format becomes an object with its rate, channel count and sample-type name.
nlohmann::json FormatJson(const cvhost::ClientFormat& format) {
    return {
        {"rate", format.SampleRate}, {"channels", format.Channels}, {"type", cvhost::KindName(format.Kind)}};
}

// Builds nested JSON that runs from the endpoint to its pins, their format lists and each format.
// A missing default becomes JSON null and a missing component id becomes an empty string.
nlohmann::json EndpointJson(const cvhost::Endpoint& endpoint) {
    nlohmann::json pins = nlohmann::json::array();
    for (const cvhost::EndpointPin& pin : endpoint.Pins) {
        nlohmann::json lists = nlohmann::json::array();
        for (const cvhost::EndpointFormatList& list : pin.Lists) {
            nlohmann::json formats = nlohmann::json::array();
            for (const cvhost::ClientFormat& format : list.Formats) {
                formats.push_back(FormatJson(format));
            }
            lists.push_back({{"mode", list.ModeName},
                             {"formats", formats},
                             {"default", list.Default ? FormatJson(*list.Default) : nlohmann::json()}});
        }
        pins.push_back({{"type", pin.Type == AcxPinTypeSink ? "sink" : "source"},
                        {"max_streams", pin.MaxStreamsKnown && pin.MaxStreams != cvsim::acx::NoStreamLimit
                                            ? nlohmann::json(pin.MaxStreams)
                                            : nlohmann::json("unlimited")},
                        {"format_lists", lists}});
    }
    return {{"name", endpoint.Name},
            {"type", CircuitTypeName(endpoint.Type)},
            {"component_id", endpoint.ComponentId ? cvhost::GuidText(*endpoint.ComponentId) : ""},
            {"pins", pins}};
}

// Only the first format list of each endpoint's streaming pin is printed. Endpoints with no
// streaming pin, or whose pin has no lists, are skipped.
void PrintFormats(const std::vector<cvhost::Endpoint>& endpoints) {
    for (const cvhost::Endpoint& endpoint : endpoints) {
        const cvhost::EndpointPin* pin = endpoint.StreamingPin();
        if (pin == nullptr || pin->Lists.empty()) {
            continue;
        }
        const cvhost::EndpointFormatList& list = pin->Lists.front();
        Line("%s formats (%zu; * marks the default):", endpoint.Name.c_str(), list.Formats.size());
        for (const cvhost::ClientFormat& format : list.Formats) {
            // The default is found by comparing values. When the list has no default, no row gets
            // the asterisk.
            const bool isDefault = list.Default && *list.Default == format;
            Line("  %s %s", isDefault ? "*" : " ", cvhost::Describe(format).c_str());
        }
    }
}

// Loads each selected cable's driver in turn into one simulated system. For each it starts the
// driver, enumerates its endpoints, prints them or adds them to the JSON, and unloads the driver
// before moving to the next cable.
int RunList(const ListOptions& options) {
    cvsim::System system;
    nlohmann::json cables = nlohmann::json::array();
    for (const std::string& cable : cvhost::CableNames(options.Cable)) {
        std::unique_ptr<cvhost::CableDriver> driver;
        const std::string path = cvhost::CableModulePath(cable);
        NTSTATUS status = cvhost::CableDriver::LoadFile(system, path, {}, &driver);
        if (NT_SUCCESS(status)) {
            status = driver->Start();
        }
        // The first cable that fails to load or start ends the command with ExitDriverRefused. In
        // JSON mode the cables gathered before it are never printed, because the document is
        // written only after the loop finishes.
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "corvane: cable %s (%s) did not start: %s\n", cable.c_str(), path.c_str(),
                         Status(status).c_str());
            return ExitDriverRefused;
        }
        const CV_BUILD_IDENTITY* identity = cvhost::IdentityOf(*driver);
        // When the driver has no build identity, the build is reported as "unknown build".
        const std::string build = identity ? identity->BuildName : "unknown build";
        const std::vector<cvhost::Endpoint> endpoints = cvhost::EnumerateEndpoints(driver->Device());
        if (options.Json) {
            nlohmann::json list = nlohmann::json::array();
            for (const cvhost::Endpoint& endpoint : endpoints) {
                list.push_back(EndpointJson(endpoint));
            }
            cables.push_back({{"cable", cable}, {"build", build}, {"endpoints", list}});
        } else {
            std::printf("cable %s: %s\n", cable.c_str(), build.c_str());
            PrintEndpoints(endpoints);
            PrintFormats(endpoints);
            std::printf("\n");
        }
        driver->Unload();
    }
    if (options.Json) {
        // In JSON mode nothing is printed until every cable is done; the output is a single
        // {"cables": [...]} object indented by two spaces.
        std::printf("%s\n", nlohmann::json{{"cables", cables}}.dump(2).c_str());
    }
    return ExitClean;
}

// Uses the same shared-options pattern as the demo command: the parser fills ListOptions, and the
// returned lambda keeps it alive for RunList.
CommandRun SetUpList(CLI::App& command) {
    auto options = std::make_shared<ListOptions>();
    command.add_option("--cable", options->Cable, "which cable: A, B or all")
        ->check(CLI::IsMember({"A", "B", "all"}))
        ->capture_default_str();
    command.add_flag("--json", options->Json, "print JSON instead of text");
    command.footer("Examples:\n"
                   "  corvane list                # both cables\n"
                   "  corvane list --cable B --json");
    return [options] { return RunList(*options); };
}

} // namespace

} // namespace corvane

// Registers the subcommand "list", with SetUpList as the function that sets up its options.
CORVANE_COMMAND(list, 10, "show each cable's endpoints, pins, modes and formats", corvane::SetUpList);
