// Summaries, plots and the HTML page of an analysis run.
#include "analysis_report.h"

#include "cable_delay.h"
#include "filter_theory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace cvanalysis {

namespace {

// Infinities and NaN get words instead of printf's own text; finite values print with exactly the
// given number of decimals.
std::string Number(double value, int decimals) {
    if (std::isinf(value)) {
        return value > 0 ? "infinite" : "-infinite";
    }
    if (std::isnan(value)) {
        return "n/a";
    }
    char text[48];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// JSON has no infinity or NaN: NaN becomes null, infinities become the strings "infinite" or
// "-infinite", and finite values stay numbers.
nlohmann::json JsonNumber(double value) {
    if (std::isfinite(value)) {
        return value;
    }
    return std::isnan(value) ? nlohmann::json(nullptr) : nlohmann::json(value > 0 ? "infinite" : "-infinite");
}

// The base name of a pair's files, for example a build "b" with render 48000 and capture 16000
// gives "b-48000-16000". The build name goes into the path unchanged.
std::string PairName(const AnalysisRun& run, const PairResult& pair) {
    return run.Build + "-" + std::to_string(pair.RenderRate) + "-" + std::to_string(pair.CaptureRate);
}

// Only the three characters that matter in element text are replaced; quotes pass through
// unchanged.
std::string HtmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The design delay of a pair, as route and demo report it: "95 CableFrames (47 1/2 frames at
// 24000 Hz), 1.979 ms".
std::string DesignDelayText(const PairResult& p) {
    // The figure comes from ConverterDelay for the two rates and not from the measurement, so the
    // text, the JSON and the page all show the same design value.
    const CableDelay delay = ConverterDelay(p.RenderRate, p.CaptureRate);
    char text[96];
    std::snprintf(text, sizeof(text), "%u CableFrames (%s at %u Hz), %.3f ms", delay.CableFrames,
                  delay.FramesText().c_str(), p.CaptureRate, delay.Ms());
    return text;
}

std::string BandText(const DistortionResult& d) {
    return std::to_string(d.BandLowHz) + " Hz to " + std::to_string(d.BandHighHz) + " Hz";
}

// Stop band attenuation measured (the theory at the same frequencies).
std::string StopbandText(const PairResult& p) {
    // With no stop band points, the text reads "not measured" instead of printing whatever the
    // attenuation fields hold.
    if (p.Stopband.empty()) {
        return "not measured";
    }
    return Number(p.StopbandAttenuationDb, 1) + " (" + Number(p.TheoryAtMeasuredStopbandDb, 1) + ")";
}

double Db(double gain) {
    return std::max(-220.0, 20.0 * std::log10(std::max(gain, 1e-14)));
}

} // namespace

std::string SummaryText(const AnalysisRun& run) {
    std::ostringstream out;
    out << "analysis of " << run.Build << " (" << run.DriverModule << ")\n";
    char line[400];
    std::snprintf(line, sizeof(line), "%-11s %-50s %10s %9s %10s %8s %16s %18s %10s %9s %8s %10s %s\n",
                  "render>capt", "delay by design", "measured", "pass to", "ripple dB", "stop from",
                  "stop dB (theory)", "theory worst dB", "THD+N dB", "played", "SNR dB", "floor dBFS",
                  "in tolerance");
    out << line;
    for (const PairResult& p : run.Pairs) {
        // A pair with a Problem gets one line with its rates and the reason, and none of the
        // measurement columns.
        if (!p.Problem.empty()) {
            out << p.RenderRate << ">" << p.CaptureRate << ": " << p.Problem << "\n";
            continue;
        }
        // The denominator of "in tolerance" is every measured tone plus every stop band point. For
        // example, 40 measured tones and 12 points with 2 out of tolerance print 50/52.
        const size_t checked =
            std::count_if(p.Tones.begin(), p.Tones.end(), [](const ToneResult& t) { return t.Measured; }) +
            p.Stopband.size();
        char worst[40];
        std::snprintf(worst, sizeof(worst), "%s at %u", Number(p.TheoryStopbandDb, 1).c_str(),
                      p.TheoryStopbandWorstHz);
        // The strings made by std::to_string, StopbandText and Number are temporaries that last
        // until snprintf returns, so their c_str() pointers stay valid. A pair that does not
        // convert shows "none" and "n/a" in its stop band columns.
        std::snprintf(
            line, sizeof(line), "%5u>%-5u %-50s %10s %9u %10s %8s %16s %18s %10s %9s %8s %10s %zu/%zu%s\n",
            p.RenderRate, p.CaptureRate, DesignDelayText(p).c_str(), Number(p.DelayCableFrames, 3).c_str(),
            p.PassbandEdgeHz, Number(p.PassbandRippleDb, 5).c_str(),
            p.Converts ? std::to_string(p.StopbandEdgeHz).c_str() : "none",
            p.Converts ? StopbandText(p).c_str() : "n/a", p.Converts ? worst : "n/a",
            Number(p.Distortion.ThdPlusNDb, 1).c_str(), Number(p.PlayedDistortion.ThdPlusNDb, 1).c_str(),
            Number(p.Distortion.SnrDb, 1).c_str(), Number(p.Distortion.NoiseFloorDbfs, 1).c_str(),
            checked - p.OutOfTolerance, checked, p.BitExact ? "  bit-exact" : "");
        out << line;
    }
    // The legend printed under the table, one entry for each group of columns.
    out << "delay: by the converters' design (as route and demo report it) and measured from the pass band "
           "tones' "
           "phase, in CableFrames (48 kHz)\n"
           "pass band: from 0 Hz to where the theory first strays more than 0.001 dB from 0 dB; ripple "
           "measured "
           "over the tones there\n"
           "stop band: from the lower converted rate's Nyquist frequency; attenuation of the weakest "
           "measured "
           "component (the theory at the same frequencies), and the theory's weakest anywhere in the band\n"
           "THD+N: 997 Hz at -1 dBFS, all power from 20 Hz to min(20 kHz, 0.45 x capture rate) except the "
           "fundamental, relative to the fundamental; 'played' is the same of the test tone as played\n"
           "in tolerance: tones and stop band components whose measured gain agrees with the theory\n";
    return out.str();
}

// Every double that may be infinite or NaN goes through JsonNumber; integers and flags go in as
// they are.
nlohmann::json SummaryJson(const AnalysisRun& run) {
    nlohmann::json pairs = nlohmann::json::array();
    auto distortion = [](const DistortionResult& d) {
        return nlohmann::json{{"band_low_hz", d.BandLowHz},
                              {"band_high_hz", d.BandHighHz},
                              {"thd_plus_n_db", JsonNumber(d.ThdPlusNDb)},
                              {"thd_db", JsonNumber(d.ThdDb)},
                              {"snr_db", JsonNumber(d.SnrDb)},
                              {"noise_floor_dbfs", JsonNumber(d.NoiseFloorDbfs)}};
    };
    for (const PairResult& p : run.Pairs) {
        nlohmann::json tones = nlohmann::json::array();
        for (const ToneResult& t : p.Tones) {
            nlohmann::json tone = {{"hz", t.Hz}, {"theory_gain", t.TheoryGain}};
            // Gain and tolerance exist only for measured tones; an unmeasured tone carries only
            // its frequency and theory gain.
            if (t.Measured) {
                tone["gain"] = t.Gain;
                tone["within_tolerance"] = t.WithinTolerance;
            }
            // A tone's delay is written only up to the pass band edge, the tones whose phase the
            // measured delay uses.
            if (t.Measured && t.Hz <= p.PassbandEdgeHz) {
                tone["delay_cable_frames"] = t.DelayCableFrames;
            }
            tones.push_back(tone);
        }
        nlohmann::json stopband = nlohmann::json::array();
        for (const StopbandPoint& s : p.Stopband) {
            stopband.push_back({{"cable_hz", s.CableHz},
                                {"played_hz", s.PlayedHz},
                                {"heard_hz", s.HeardHz},
                                {"gain", s.Gain},
                                {"theory_gain", s.TheoryGain},
                                {"within_tolerance", s.WithinTolerance}});
        }
        // The design delay is recomputed from the two rates, so it can be compared with the
        // measured delay_cable_frames next to it.
        const CableDelay design = ConverterDelay(p.RenderRate, p.CaptureRate);
        nlohmann::json pair = {
            {"render_rate", p.RenderRate},
            {"capture_rate", p.CaptureRate},
            {"converts", p.Converts},
            {"passband_edge_hz", p.PassbandEdgeHz},
            {"stopband_edge_hz", p.StopbandEdgeHz},
            {"delay_cable_frames", JsonNumber(p.DelayCableFrames)},
            {"delay_design_cable_frames", design.CableFrames},
            {"delay_design_frames", design.Frames()},
            {"delay_design_ms", design.Ms()},
            {"delay_spread", JsonNumber(p.DelaySpread)},
            {"passband_ripple_db", JsonNumber(p.PassbandRippleDb)},
            {"theory_passband_ripple_db", JsonNumber(p.TheoryRippleDb)},
            {"stopband_attenuation_db", JsonNumber(p.StopbandAttenuationDb)},
            {"theory_stopband_attenuation_at_measured_db", JsonNumber(p.TheoryAtMeasuredStopbandDb)},
            {"theory_stopband_attenuation_db", JsonNumber(p.TheoryStopbandDb)},
            {"theory_stopband_worst_hz", p.TheoryStopbandWorstHz},
            {"stopband", stopband},
            {"distortion", distortion(p.Distortion)},
            {"played_distortion", distortion(p.PlayedDistortion)},
            {"bit_exact", p.BitExact},
            {"out_of_tolerance", p.OutOfTolerance},
            {"tones", tones}};
        // Optional keys appear only when they have text, so a reader tests for their presence
        // rather than for an empty string.
        if (!p.StopbandNotMeasured.empty()) {
            pair["stopband_not_measured"] = p.StopbandNotMeasured;
        }
        if (!p.Problem.empty()) {
            pair["problem"] = p.Problem;
        }
        pairs.push_back(pair);
    }
    return {{"build", run.Build}, {"driver_module", run.DriverModule}, {"pairs", pairs}};
}

std::vector<std::string> WritePlots(const AnalysisRun& run, const std::string& directory,
                                    std::string* error) {
    std::vector<std::string> files;
    std::error_code ec;
    // With an error_code neither call throws. A folder that already exists is accepted, and
    // is_directory catches a path that exists but is not a folder.
    std::filesystem::create_directories(directory, ec);
    if (ec || !std::filesystem::is_directory(directory, ec)) {
        if (error != nullptr) {
            *error = "cannot write into " + directory + ": not a folder that can be made";
        }
        return {};
    }
    // The coefficient tables are built once per call and shared by every pair's ChainResponse.
    const ConverterTables tables = BuildTables();
    for (const PairResult& p : run.Pairs) {
        // Pairs with a Problem get no plots, so files holds three entries for each plotted pair,
        // in Pairs order; HtmlPage depends on that order.
        if (!p.Problem.empty()) {
            continue;
        }
        const std::string base = directory + "/" + PairName(run, p);
        const ChainResponse theory(tables, p.RenderRate, p.CaptureRate);
        // The zoom spans the pass band and a little beyond, so its edge shows.
        const uint32_t zoomTop = p.Converts ? std::min<uint32_t>(24000, p.PassbandEdgeHz + 1000) : 24000;
        {
            std::ofstream data(base + "-theory.dat");
            // 2401 points on a 10 Hz grid; the zoom uses a 5 Hz grid over its narrower range.
            for (uint32_t hz = 0; hz <= 24000; hz += 10) {
                data << hz << ' ' << Db(theory.GainAt(hz)) << '\n';
            }
            std::ofstream zoom(base + "-theory-zoom.dat");
            for (uint32_t hz = 0; hz <= zoomTop; hz += 5) {
                zoom << hz << ' ' << Db(theory.GainAt(hz)) << '\n';
            }
            std::ofstream measured(base + "-measured.dat");
            for (const ToneResult& t : p.Tones) {
                if (t.Measured) {
                    measured << t.Hz << ' ' << Db(t.Gain) << '\n';
                }
            }
            std::ofstream stopband(base + "-stopband.dat");
            for (const StopbandPoint& s : p.Stopband) {
                stopband << s.CableHz << ' ' << Db(s.Gain) << '\n';
            }
            if (p.Stopband.empty()) {
                stopband << "NaN NaN\n"; // gnuplot still draws the legend entry of an empty series
            }
            std::ofstream impulse(base + "-impulse.dat");
            for (const auto& [time, value] : p.Impulse) {
                impulse << time << ' ' << value << '\n';
            }
        }
        const std::string title = run.Build + ": render " + std::to_string(p.RenderRate) + " Hz, capture " +
                                  std::to_string(p.CaptureRate) + " Hz";
        // One script draws all three SVGs in a single gnuplot run, switching the output file and
        // resetting the settings between plots.
        std::ofstream script(base + ".gp");
        script << "set terminal svg size 560,440 dynamic font 'sans,10'\n"
               << "set output '" << base << "-response.svg'\n"
               << "set title \"" << title << "\\nmagnitude response\"\n"
               << "set xlabel 'frequency on the 48 kHz cable (Hz)'\nset ylabel 'gain (dB)'\nset grid\n"
               << "set key below left Left reverse\nset bmargin 7.5\nset xrange [0:24000]\nset yrange "
                  "[-220:10]\n";
        // The dashed edge lines appear only for a converting pair, because a pair that does not
        // convert has no stop band edge to mark.
        if (p.Converts) {
            script << "set arrow 1 from " << p.PassbandEdgeHz << ",-220 to " << p.PassbandEdgeHz
                   << ",10 nohead dt 2 lc rgb '#555555'\n"
                   << "set arrow 2 from " << p.StopbandEdgeHz << ",-220 to " << p.StopbandEdgeHz
                   << ",10 nohead dt 2 lc rgb '#555555'\n"
                   << "set label 1 'pass band edge' at " << p.PassbandEdgeHz
                   << ",-20 right rotate by 90 offset -0.5,0\n"
                   << "set label 2 'stop band edge' at " << p.StopbandEdgeHz
                   << ",-20 right rotate by 90 offset 1.5,0\n";
        }
        // After the response plot the arrows and labels are unset, so they do not carry into the
        // zoom, which sets its own at its ±0.003 dB scale.
        script << "plot '" << base
               << "-theory.dat' with lines lw 1.5 lc rgb '#7b2fbe' title 'theory (coefficient tables)', '"
               << base
               << "-measured.dat' with points pt 7 ps 0.45 lc rgb '#009e73' title 'measured: each tone at "
                  "its own frequency', '"
               << base << "-stopband.dat' with points pt 5 ps 0.45 lc rgb '#d55e00' title '"
               << (p.Stopband.empty() ? "measured stop band: none (see the method)"
                                      : "measured stop band: leakage and images")
               << "'\n"
               << "unset arrow\nunset label\n"
               << "set output '" << base << "-passband.svg'\n"
               << "set title \"" << title << "\\npass band zoom (ripple)\"\n"
               << "set xrange [0:" << zoomTop << "]\nset yrange [-0.003:0.003]\nset ylabel 'gain (dB)'\n"
               << "set format y '%.4f'\nset key inside top left vertical box opaque\nset bmargin -1\n";
        if (p.Converts) {
            script << "set arrow 1 from " << p.PassbandEdgeHz << ",-0.003 to " << p.PassbandEdgeHz
                   << ",0.003 nohead dt 2 lc rgb '#555555'\n"
                   << "set label 1 'pass band edge' at " << p.PassbandEdgeHz
                   << ",-0.0025 right offset -0.5,0\n";
        }
        // The impulse plot turns autoscale back on and restores the '%g' y format, because its
        // values are ratios to the impulse, not dB.
        script
            << "plot '" << base
            << "-theory-zoom.dat' with lines lw 1.5 lc rgb '#7b2fbe' title 'theory (coefficient tables)', '"
            << base
            << "-measured.dat' with points pt 7 ps 0.6 lc rgb '#009e73' title 'measured through the driver'\n"
            << "unset arrow\nunset label\nset format y '%g'\n"
            << "set output '" << base << "-impulse.svg'\n"
            << "set title \"" << title << "\\nimpulse response\"\n"
            << "set xlabel 'time after the impulse (CableFrames)'\nset ylabel 'value / impulse'\n"
            << "set autoscale\nset key inside top right vertical noreverse Right box opaque\n"
            << "plot '" << base << "-impulse.dat' with impulses lc rgb '#0072b2' title 'recorded response', '"
            << base << "-impulse.dat' with points pt 7 ps 0.35 lc rgb '#0072b2' title 'one capture frame'\n";
        // Closing flushes the script to disk before gnuplot is started on it.
        script.close();
        const std::string command = "gnuplot '" + base + ".gp' 2>&1";
        // Any nonzero exit status ends the whole call with an empty list, even if earlier pairs
        // already have SVGs; this pair's data and script files are left in place.
        if (std::system(command.c_str()) != 0) {
            if (error != nullptr) {
                *error = "gnuplot failed on " + base + ".gp (is gnuplot installed?)";
            }
            return {};
        }
        // Removal errors land in ec and are ignored; only the SVGs are meant to remain.
        for (const char* suffix :
             {"-theory.dat", "-theory-zoom.dat", "-measured.dat", "-stopband.dat", "-impulse.dat", ".gp"}) {
            std::filesystem::remove(base + suffix, ec);
        }
        // Response, pass band, impulse: HtmlPage lays each pair's three figures out in this order.
        files.push_back(base + "-response.svg");
        files.push_back(base + "-passband.svg");
        files.push_back(base + "-impulse.svg");
    }
    return files;
}

namespace {

// Everything before "<svg" (such as an XML declaration) is dropped so the figure can sit inside
// HTML; a missing or unreadable file, or one with no "<svg", gives an empty string.
std::string InlineSvg(const std::string& path) {
    std::ifstream in(path);
    const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t start = svg.find("<svg");
    return start == std::string::npos ? "" : svg.substr(start);
}

// How each figure of the page was measured, in the page's own words.
std::string MethodSection(const AnalysisRun& run) {
    // The tone step is taken from the last pair that has at least two tones, on the assumption
    // that the tones are evenly spaced; with no such pair the text shows 0 Hz.
    uint32_t step = 0;
    for (const PairResult& p : run.Pairs) {
        if (p.Tones.size() >= 2) {
            step = p.Tones[1].Hz - p.Tones[0].Hz;
        }
    }
    std::ostringstream m;
    m << "<h2>Method</h2>\n<ul>\n"
      << "<li><b>Set-up.</b> The driver module is loaded into the simulated system and runs in virtual time. "
         "One "
         "render client plays and one capture client records, both 32-bit PCM stereo with the same signal in "
         "both channels, both streams started in the same engine millisecond; the recording's left channel "
         "is "
         "analysed (and the right one checked equal for the pass-through). Transforms by FFTW, with no "
         "window "
         "function: every analysis window holds a whole number of periods of its tone at every rate, so each "
         "tone falls on one bin.</li>\n"
      << "<li><b>Magnitude response.</b> A stepped sine: one 40 ms tone at -6 dBFS every " << step
      << " Hz up to the render stream's Nyquist frequency. Each tone is measured over a 20 ms window "
         "starting "
         "15 ms after its onset (past the filters' 4 ms of settling): gain = its bin's amplitude / the "
         "played "
         "amplitude. A tone below both streams' Nyquist frequencies is plotted at its own frequency and must "
         "agree with the theory within 0.00001 dB (where the theory is above -60 dB) or within 1e-8 of the "
         "played amplitude (below).</li>\n"
      << "<li><b>Theory.</b> The magnitude of the coefficient tables' DFT on a 1 Hz grid of the 48 kHz cable "
         "(an "
         "interpolator's phases interleaved into its prototype and divided by its factor); a pair's chain is "
         "the "
         "product of its interpolator and its decimator.</li>\n"
      << "<li><b>Band edges.</b> Pass band: from 0 Hz up to where the theory first strays more than "
      << ChainResponse::PassbandFlatnessDb
      << " dB from 0 dB; the ripple is the highest minus the lowest measured gain of the tones in it "
         "(theory: "
         "the same over its 1 Hz grid). Stop band: from the Nyquist frequency of the lower converted rate up "
         "to "
         "24 kHz, where a decimator's input would alias and an interpolator leaves its images.</li>\n"
      << "<li><b>Stop band.</b> Every part of a tone that lies in the stop band on the cable (the tone "
         "itself "
         "above the capture's Nyquist frequency, or an image at a multiple of the render rate plus or minus "
         "the tone) is measured in the bin the capture rate folds it into, when no other part of the same "
         "tone "
         "folds there and the bin is neither 0 Hz nor the Nyquist bin, and is plotted at its frequency on "
         "the "
         "cable. So a 16 kHz capture's stop band is measured by rendering at 48 kHz (tones above 8 kHz) and "
         "an "
         "interpolator's through a 48 kHz capture. The table's attenuation is that of the weakest measured "
         "point, with the theory at the same frequencies beside it; the theory's weakest anywhere in the "
         "band "
         "is given too, since the stepped grid need not hit its worst side lobe. Points near -190 dB are "
         "the floor that 32-bit rounding leaves in a 20 ms window, not the filter: where the theory lies "
         "below "
         "it (an interpolator and a decimator in series), the measurement shows only that nothing leaks "
         "above "
         "that floor. Where render and capture "
         "run "
         "at the same converted rate every image folds back onto the tone itself, so that stop band has no "
         "frequency of its own and only its theory is shown.</li>\n"
      << "<li><b>Delay.</b> By design: where each coefficient table's response is centred, less the "
         "CableFrames "
         "a decimator takes before it emits; the one figure <code>route</code> and <code>demo</code> report, "
         "in CableFrames, in frames of the capture rate and in ms. Measured: from the phase of every pass "
         "band "
         "tone (a capture frame k stands for cable time k times the decimation factor, as in the design "
         "figure), brought to the right period by the impulse's peak and the low tones; the median, and its "
         "largest spread.</li>\n"
      << "<li><b>THD+N.</b> A 997 Hz tone at -1 dBFS, analysed over 1 s of the recording (997 whole periods "
         "at "
         "every rate). THD+N = all power from 20 Hz to min(20 kHz, 0.45 x capture rate) except the "
         "fundamental's bin, relative to the fundamental, in dB. THD = the harmonics in that band alone; SNR "
         "= "
         "the fundamental over the rest (noise without the harmonics); noise floor = that rest relative to a "
         "full-scale sine. 'As played' is the same measurement of the test tone before the cable, in the "
         "band "
         "of the render rate: the 32-bit tone's own rounding, the floor every pair starts from. A 16 kHz "
         "render "
         "heard at 48 kHz has the interpolator's first images (16 kHz minus and plus 997 Hz, on its stop "
         "band plot) inside its band, "
         "and they set its THD+N.</li>\n"
      << "<li><b>Impulse response.</b> One sample at half scale in silence; the recorded values divided by "
         "it, "
         "at their cable time after the impulse.</li>\n"
      << "</ul>\n";
    return m.str();
}

} // namespace

// The table has a row for every pair, Problem pairs included, with the problem text added after
// the out-of-tolerance count.
std::string HtmlPage(const AnalysisRun& run, const std::vector<std::string>& plots) {
    std::ostringstream page;
    page << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" << HtmlEscape(run.Build)
         << " analysis</title>\n<style>body{font-family:sans-serif;margin:2em;max-width:1720px}"
            "table{border-collapse:collapse;font-size:14px}td,th{border:1px solid #bbb;padding:3px 6px;"
            "text-align:right}th{vertical-align:bottom}.plots{display:flex;flex-wrap:wrap;gap:6px}"
            ".plots div{width:560px}.plots svg{width:100%;height:auto}h3{margin:1.2em 0 0.2em}"
            "p.note{margin:0.2em 0;color:#444}</style></head><body>\n"
         << "<h1>What " << HtmlEscape(run.Build) << " does to sound</h1>\n<p>Driver module: <code>"
         << HtmlEscape(run.DriverModule)
         << "</code>. Measured through the driver in the simulated system (virtual time), 32-bit PCM stereo "
            "on "
            "both sides; theory from the converters' coefficient tables. How each figure was measured is "
            "under <a href=\"#method\">Method</a>.</p>\n"
         << "<table><tr><th>render Hz</th><th>capture Hz</th><th>delay by design (as route reports it)</th>"
            "<th>delay measured, CableFrames</th><th>pass band Hz</th><th>pass band ripple dB measured "
            "(theory)</th><th>stop band Hz</th><th>stop band attenuation dB measured (theory there)</th>"
            "<th>theory's weakest stop band dB (at Hz)</th><th>THD+N dB (as played)</th><th>THD dB</th>"
            "<th>SNR dB</th><th>noise floor dBFS</th><th>THD+N band</th><th>out of tolerance</th></tr>\n";
    for (const PairResult& p : run.Pairs) {
        const CableDelay design = ConverterDelay(p.RenderRate, p.CaptureRate);
        page << "<tr><td>" << p.RenderRate << "</td><td>" << p.CaptureRate << "</td><td>"
             << design.CableFrames << " CableFrames = " << design.FramesText() << " = "
             << Number(design.Ms(), 3) << " ms</td><td>" << Number(p.DelayCableFrames, 3) << " (&plusmn;"
             << Number(p.DelaySpread, 4) << ")</td><td>0 to " << p.PassbandEdgeHz << "</td><td>"
             << Number(p.PassbandRippleDb, 5) << " (" << Number(p.TheoryRippleDb, 5) << ")</td><td>"
             << (p.Converts ? std::to_string(p.StopbandEdgeHz) + " to 24000" : "none") << "</td><td>"
             << (p.Converts ? StopbandText(p) : "n/a") << "</td><td>"
             << (p.Converts
                     ? Number(p.TheoryStopbandDb, 1) + " (" + std::to_string(p.TheoryStopbandWorstHz) + ")"
                     : "n/a")
             << "</td><td>" << Number(p.Distortion.ThdPlusNDb, 1) << " ("
             << Number(p.PlayedDistortion.ThdPlusNDb, 1) << ")" << (p.BitExact ? " bit-exact" : "")
             << "</td><td>" << Number(p.Distortion.ThdDb, 1) << "</td><td>" << Number(p.Distortion.SnrDb, 1)
             << "</td><td>" << Number(p.Distortion.NoiseFloorDbfs, 1) << "</td><td>" << BandText(p.Distortion)
             << "</td><td>" << p.OutOfTolerance << (p.Problem.empty() ? "" : " " + HtmlEscape(p.Problem))
             << "</td></tr>\n";
    }
    page << "</table>\n";
    // next walks plots three at a time, skipping the same Problem pairs that WritePlots skipped.
    // The size check stops figure sections once fewer than three plots remain, so an empty plots
    // list gives a page with the table and method only.
    size_t next = 0;
    for (const PairResult& p : run.Pairs) {
        if (!p.Problem.empty() || next + 3 > plots.size()) {
            continue;
        }
        page << "<h3>render " << p.RenderRate << " Hz, capture " << p.CaptureRate << " Hz</h3>\n";
        if (!p.StopbandNotMeasured.empty()) {
            page << "<p class=\"note\">Stop band not measured: " << HtmlEscape(p.StopbandNotMeasured)
                 << ".</p>\n";
        } else {
            page << "<p class=\"note\">Stop band measured at " << p.Stopband.size() << " frequencies from "
                 << p.StopbandEdgeHz << " Hz to 24000 Hz.</p>\n";
        }
        page << "<div class=\"plots\">\n";
        // i counts this pair's three figures, and next advances with it across pairs.
        for (size_t i = 0; i < 3; ++i, ++next) {
            page << "<div>" << InlineSvg(plots[next]) << "</div>\n";
        }
        page << "</div>\n";
    }
    // The id "method" is the target of the link in the page's opening paragraph.
    page << "<div id=\"method\">" << MethodSection(run) << "</div>\n</body></html>\n";
    return page.str();
}

} // namespace cvanalysis
