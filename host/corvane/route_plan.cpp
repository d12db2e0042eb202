/*
 * Turns one --record argument into a RecordPlan, and ranks the cable's formats against a wanted
 * one. ParseRecord takes options off the right end and hands each to ParseOption. It then splits
 * what is left into a path and a format request, at a colon chosen by the file name's extension.
 * Distance scores a format, ByDistance stable-sorts cvhost::CableFormats by that score, and
 * NearestCableFormat and NearestFormats read the front of that list.
 */
#include "route_plan.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

namespace corvane {

namespace {

using cvhost::ClientFormat;

// How far a format is from what was wanted: the rate matters most, then channels, then type.
double Distance(const ClientFormat& wanted, const ClientFormat& f) {
    // The logarithm makes the measure symmetric in ratio: 24000 and 96000 are both ln 2 ≈ 0.693
    // from 48000, so 69.3 after weighting; 44100 against 48000 gives about 8.5.
    const double rateRatio = std::fabs(std::log(static_cast<double>(f.SampleRate) / wanted.SampleRate));
    const double channels = std::fabs(static_cast<double>(f.Channels) - wanted.Channels);
    return rateRatio * 100 + channels * 10 + (f.Kind != wanted.Kind ? 1 : 0);
}

std::vector<ClientFormat> ByDistance(const ClientFormat& wanted) {
    std::vector<ClientFormat> formats = cvhost::CableFormats();
    // stable_sort keeps the cable's own listing order among equal distances, so a tie goes to the
    // format listed first.
    std::stable_sort(formats.begin(), formats.end(), [&](const ClientFormat& a, const ClientFormat& b) {
        return Distance(wanted, a) < Distance(wanted, b);
    });
    return formats;
}

bool ParseOption(const std::string& option, RecordPlan* plan, std::string* error) {
    // rfind from position 0 can only match at the start, so this is a prefix test for "mode=".
    if (option.rfind("mode=", 0) == 0) {
        plan->ModeName = option.substr(5);
        if (plan->ModeName == "raw") {
            plan->Mode = AUDIO_SIGNALPROCESSINGMODE_RAW;
        } else if (plan->ModeName == "default") {
            plan->Mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        } else if (plan->ModeName == "communications") {
            plan->Mode = AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS;
        } else {
            *error = "mode '" + plan->ModeName + "' is none of raw, default, communications";
            return false;
        }
        return true;
    }
    if (option.rfind("container=", 0) == 0) {
        const std::string name = option.substr(10);
        // The container name is checked through the extension mapping, by building a file name
        // that ends in it.
        const std::optional<cvmedia::Container> container = cvmedia::ContainerFromPath("x." + name);
        // aif and pcm are refused here whatever the extension mapping makes of them, which leaves
        // wav, flac, aiff and raw.
        if (!container || name == "aif" || name == "pcm") {
            *error = "container '" + name + "' is none of wav, flac, aiff, raw";
            return false;
        }
        plan->Container = container;
        return true;
    }
    *error = "'" + option + "' is neither mode= nor container=";
    return false;
}

} // namespace

bool CableCarries(const ClientFormat& format) {
    const std::vector<ClientFormat> formats = cvhost::CableFormats();
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

ClientFormat NearestCableFormat(const ClientFormat& input) {
    return ByDistance(input).front();
}

std::string NearestFormats(const ClientFormat& wanted) {
    const std::vector<ClientFormat> formats = ByDistance(wanted);
    std::string text;
    for (size_t i = 0; i < 4 && i < formats.size(); ++i) {
        text += (i ? ", " : "") + cvmedia::FormatText(formats[i]);
    }
    return text;
}

bool ParseRecord(const std::string& text, RecordPlan* plan, std::string* error) {
    std::string rest = text;
    // Options after the last comma that starts one; a comma elsewhere belongs to the path.
    for (size_t comma = rest.rfind(','); comma != std::string::npos; comma = rest.rfind(',')) {
        const std::string option = rest.substr(comma + 1);
        if (option.find('=') == std::string::npos) {
            break;
        }
        if (!ParseOption(option, plan, error)) {
            *error = "--record " + text + ": " + *error;
            return false;
        }
        rest.resize(comma);
    }
    // The path ends at the rightmost colon after which at most three fields follow and before
    // which the name has an audio extension (or is "-"); with none, the whole text is the path.
    std::string path = rest;
    std::string format;
    size_t fields = 0;
    // Each qualifying head overwrites the one before, so among the three rightmost colons the
    // leftmost whose head is the standard-stream name or has a known extension decides; the colon
    // == 0 test keeps rest.rfind(':', colon - 1) from wrapping below zero.
    for (size_t colon = rest.rfind(':'); colon != std::string::npos && fields < 3;
         colon = colon == 0 ? std::string::npos : rest.rfind(':', colon - 1)) {
        ++fields;
        const std::string head = rest.substr(0, colon);
        if (head == cvmedia::StandardStream || cvmedia::ContainerFromPath(head)) {
            path = head;
            format = rest.substr(colon + 1);
        }
    }
    // Empty only when nothing stood before the options, as in ",mode=raw".
    if (path.empty()) {
        *error = "--record " + text + ": no file name";
        return false;
    }
    // A name without a known extension is accepted only when ,container= was given; the extension
    // named in the error is taken from the text before the first colon, so "out.mp3:16000" reports
    // ".mp3".
    if (path != cvmedia::StandardStream && !plan->Container && !cvmedia::ContainerFromPath(path)) {
        // A misspelt extension before a format ("out.mp3:16000"): name the extension, not the format.
        const std::string extension =
            std::filesystem::path(path.substr(0, path.find(':'))).extension().string();
        *error = "--record " + text + ": the file type follows the name's extension, and " +
                 (extension.empty() ? "it has none" : "'" + extension + "' is not one") +
                 " of .wav, .flac, .aiff, .raw (a format follows the name: OUT.wav:RATE:CH:TYPE)";
        return false;
    }
    // An empty format leaves plan->Requested as it came in, so its fields are left to be filled
    // from the input.
    if (!format.empty() && !cvmedia::ParseFormatRequest(format, &plan->Requested, error)) {
        *error = "--record " + text + ": " + *error;
        return false;
    }
    // Path is set only on success, but options parsed before a failure have already changed Mode,
    // ModeName or Container.
    plan->Path = path;
    return true;
}

} // namespace corvane
