// Summaries, plots and the HTML page of an analysis run.
#include "analysis_report.h"

#include "cable_delay.h"
#include "filter_theory.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace cvanalysis {

namespace {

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

nlohmann::json JsonNumber(double value) {
    if (std::isfinite(value)) {
        return value;
    }
    return std::isnan(value) ? nlohmann::json(nullptr) : nlohmann::json(value > 0 ? "infinite" : "-infinite");
}

std::string PairName(const AnalysisRun& run, const PairResult& pair) {
    return run.Build + "-" + std::to_string(pair.RenderRate) + "-" + std::to_string(pair.CaptureRate);
}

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

} // namespace

std::string SummaryText(const AnalysisRun& run) {
    std::ostringstream out;
    out << "analysis of " << run.Build << " (" << run.DriverModule << ")\n";
    char line[320];
    std::snprintf(line, sizeof(line), "%-13s %9s %15s %13s %10s %10s %11s %11s %9s %9s %11s %s\n",
                  "render>capt", "delay", "design (ms)", "pass/stop Hz", "ripple dB", "theory dB", "stop dB",
                  "theory dB", "THD+N dB", "SNR dB", "floor dBFS", "tones in tolerance");
    out << line;
    for (const PairResult& p : run.Pairs) {
        if (!p.Problem.empty()) {
            out << p.RenderRate << ">" << p.CaptureRate << ": " << p.Problem << "\n";
            continue;
        }
        size_t measured = 0;
        for (const ToneResult& t : p.Tones) {
            measured += t.Measured ? 1 : 0;
        }
        const CableDelay design = ConverterDelay(p.RenderRate, p.CaptureRate);
        char designText[32];
        std::snprintf(designText, sizeof(designText), "%u (%.3f)", design.CableFrames, design.Ms());
        char edges[32];
        std::snprintf(edges, sizeof(edges), "%u/%u", PassbandEdgeHz(p.RenderRate, p.CaptureRate),
                      StopbandEdgeHz(p.RenderRate, p.CaptureRate));
        std::snprintf(
            line, sizeof(line), "%5u>%-7u %9s %15s %13s %10s %10s %11s %11s %9s %9s %11s %zu/%zu%s\n",
            p.RenderRate, p.CaptureRate, Number(p.DelayCableFrames, 3).c_str(), designText,
            p.Converts ? edges : "n/a", Number(p.PassbandRippleDb, 5).c_str(),
            Number(p.TheoryRippleDb, 5).c_str(),
            p.Converts ? Number(p.StopbandAttenuationDb, 1).c_str() : "n/a",
            p.Converts ? Number(p.TheoryStopbandDb, 1).c_str() : "n/a", Number(p.ThdPlusNDb, 1).c_str(),
            Number(p.SnrDb, 1).c_str(), Number(p.NoiseFloorDbfs, 1).c_str(), measured - p.OutOfTolerance,
            measured, p.BitExact ? "  bit-exact" : "");
        out << line;
    }
    out << "delay in CableFrames (48 kHz) measured, and by the converters' design (in ms); pass band and "
           "stop band edges; ripple over the pass band, stop band attenuation beyond its edge; "
           "THD+N, "
           "SNR and noise floor at 997 Hz, -1 dBFS\n";
    return out.str();
}

nlohmann::json SummaryJson(const AnalysisRun& run) {
    nlohmann::json pairs = nlohmann::json::array();
    for (const PairResult& p : run.Pairs) {
        nlohmann::json tones = nlohmann::json::array();
        for (const ToneResult& t : p.Tones) {
            nlohmann::json tone = {{"hz", t.Hz}, {"theory_gain", t.TheoryGain}, {"spur_gain", t.SpurGain}};
            if (t.Measured) {
                tone["gain"] = t.Gain;
                tone["within_tolerance"] = t.WithinTolerance;
            }
            if (t.Measured && t.Hz <= p.PassbandEdgeHz) {
                tone["delay_cable_frames"] = t.DelayCableFrames;
            }
            tones.push_back(tone);
        }
        nlohmann::json pair = {
            {"render_rate", p.RenderRate},
            {"capture_rate", p.CaptureRate},
            {"converts", p.Converts},
            {"passband_edge_hz", p.PassbandEdgeHz},
            {"stopband_edge_hz", p.StopbandEdgeHz},
            {"delay_cable_frames", JsonNumber(p.DelayCableFrames)},
            {"delay_design_cable_frames", ConverterDelay(p.RenderRate, p.CaptureRate).CableFrames},
            {"delay_design_ms", ConverterDelay(p.RenderRate, p.CaptureRate).Ms()},
            {"passband_edge_hz", PassbandEdgeHz(p.RenderRate, p.CaptureRate)},
            {"stopband_edge_hz", StopbandEdgeHz(p.RenderRate, p.CaptureRate)},
            {"delay_spread", JsonNumber(p.DelaySpread)},
            {"passband_ripple_db", JsonNumber(p.PassbandRippleDb)},
            {"theory_passband_ripple_db", JsonNumber(p.TheoryRippleDb)},
            {"stopband_attenuation_db", JsonNumber(p.StopbandAttenuationDb)},
            {"theory_stopband_attenuation_db", JsonNumber(p.TheoryStopbandDb)},
            {"thd_plus_n_db", JsonNumber(p.ThdPlusNDb)},
            {"snr_db", JsonNumber(p.SnrDb)},
            {"noise_floor_dbfs", JsonNumber(p.NoiseFloorDbfs)},
            {"bit_exact", p.BitExact},
            {"tones_out_of_tolerance", p.OutOfTolerance},
            {"tones", tones}};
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
    std::filesystem::create_directories(directory, ec);
    if (ec || !std::filesystem::is_directory(directory, ec)) {
        if (error != nullptr) {
            *error = "cannot write into " + directory + ": not a folder that can be made";
        }
        return {};
    }
    const ConverterTables tables = BuildTables();
    for (const PairResult& p : run.Pairs) {
        if (!p.Problem.empty()) {
            continue;
        }
        const std::string base = directory + "/" + PairName(run, p);
        const ChainResponse theory(tables, p.RenderRate, p.CaptureRate);
        {
            std::ofstream data(base + "-theory.dat");
            for (uint32_t hz = 0; hz <= 24000; hz += 10) {
                data << hz << ' ' << std::max(-200.0, 20.0 * std::log10(std::max(theory.GainAt(hz), 1e-12)))
                     << '\n';
            }
            std::ofstream measured(base + "-measured.dat");
            for (const ToneResult& t : p.Tones) {
                if (t.Measured) {
                    measured << t.Hz << ' ' << std::max(-200.0, 20.0 * std::log10(std::max(t.Gain, 1e-12)))
                             << '\n';
                }
            }
            std::ofstream impulse(base + "-impulse.dat");
            for (const auto& [time, value] : p.Impulse) {
                impulse << time << ' ' << value << '\n';
            }
        }
        const std::string title = run.Build + ": render " + std::to_string(p.RenderRate) + " Hz, capture " +
                                  std::to_string(p.CaptureRate) + " Hz";
        std::ofstream script(base + ".gp");
        script << "set terminal svg size 720,420 dynamic font 'sans,11'\n"
               << "set output '" << base << "-response.svg'\n"
               << "set title '" << title << ": magnitude response'\n"
               << "set xlabel 'frequency (Hz)'\nset ylabel 'gain (dB)'\nset grid\nset key bottom left\n"
               << "set xrange [0:24000]\nset yrange [-200:10]\n"
               << "plot '" << base << "-theory.dat' with lines lw 1.5 title 'theory (coefficient tables)', '"
               << base << "-measured.dat' with points pt 7 ps 0.5 title 'measured through the driver'\n"
               << "set output '" << base << "-impulse.svg'\n"
               << "set title '" << title << ": impulse response'\n"
               << "set xlabel 'time after the impulse (CableFrames)'\nset ylabel 'value / impulse'\n"
               << "set autoscale\nset key top right\n"
               << "plot '" << base << "-impulse.dat' with impulses title 'recorded', '" << base
               << "-impulse.dat' with points pt 7 ps 0.4 notitle\n";
        script.close();
        const std::string command = "gnuplot '" + base + ".gp' 2>&1";
        if (std::system(command.c_str()) != 0) {
            if (error != nullptr) {
                *error = "gnuplot failed on " + base + ".gp (is gnuplot installed?)";
            }
            return {};
        }
        for (const char* suffix : {"-theory.dat", "-measured.dat", "-impulse.dat", ".gp"}) {
            std::filesystem::remove(base + suffix, ec);
        }
        files.push_back(base + "-response.svg");
        files.push_back(base + "-impulse.svg");
    }
    return files;
}

std::string HtmlPage(const AnalysisRun& run, const std::vector<std::string>& plots) {
    std::ostringstream page;
    page << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" << HtmlEscape(run.Build)
         << " analysis</title>\n<style>body{font-family:sans-serif;margin:2em;max-width:1480px}"
            "table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:3px 8px;text-align:right}"
            ".plots{display:flex;flex-wrap:wrap;gap:8px}.plots div{width:700px}.plots "
            "svg{width:100%;height:auto}</style></head><body>\n"
         << "<h1>What " << HtmlEscape(run.Build) << " does to sound</h1>\n<p>Driver module: <code>"
         << HtmlEscape(run.DriverModule)
         << "</code>. Measured through the driver in the simulated system (virtual time), 32-bit PCM stereo "
            "on "
            "both sides; theory from the converters' coefficient tables.</p>\n<table><tr><th>render Hz</th>"
            "<th>capture Hz</th><th>delay CableFrames measured (design)</th><th>delay ms (design)</th>"
            "<th>pass band edge Hz</th><th>stop band edge Hz</th><th>pass band ripple dB "
            "(theory)</th><th>stop "
            "band "
            "attenuation dB (theory)</th><th>THD+N dB</th><th>SNR dB</th><th>noise floor dBFS</th><th>tones "
            "out of "
            "tolerance</th></tr>\n";
    for (const PairResult& p : run.Pairs) {
        page << "<tr><td>" << p.RenderRate << "</td><td>" << p.CaptureRate << "</td><td>"
             << Number(p.DelayCableFrames, 3) << " ("
             << ConverterDelay(p.RenderRate, p.CaptureRate).CableFrames << ")</td><td>"
             << Number(ConverterDelay(p.RenderRate, p.CaptureRate).Ms(), 3) << "</td><td>"
             << (p.Converts ? std::to_string(PassbandEdgeHz(p.RenderRate, p.CaptureRate)) : "n/a")
             << "</td><td>"
             << (p.Converts ? std::to_string(StopbandEdgeHz(p.RenderRate, p.CaptureRate)) : "n/a")
             << "</td><td>" << Number(p.PassbandRippleDb, 5) << " (" << Number(p.TheoryRippleDb, 5)
             << ")</td><td>"
             << (p.Converts ? Number(p.StopbandAttenuationDb, 1) + " (" + Number(p.TheoryStopbandDb, 1) + ")"
                            : "n/a")
             << "</td><td>" << Number(p.ThdPlusNDb, 1) << "</td><td>" << Number(p.SnrDb, 1)
             << (p.BitExact ? " (bit-exact)" : "") << "</td><td>" << Number(p.NoiseFloorDbfs, 1)
             << "</td><td>" << p.OutOfTolerance << (p.Problem.empty() ? "" : " " + HtmlEscape(p.Problem))
             << "</td></tr>\n";
    }
    page << "</table>\n<div class=\"plots\">\n";
    for (const std::string& path : plots) {
        std::ifstream in(path);
        std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t start = svg.find("<svg");
        page << "<div>" << (start == std::string::npos ? "" : svg.substr(start)) << "</div>\n";
    }
    page << "</div></body></html>\n";
    return page.str();
}

} // namespace cvanalysis
