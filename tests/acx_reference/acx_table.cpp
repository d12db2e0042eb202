/*
 * Parses the plain-text ACX name table into Entry records and finds ACX names in source text. Each
 * unindented line opens an entry with a kind and a name, and the indented lines after it add facts
 * to that entry. A malformed line adds a "line N: ..." string to Errors, and parsing carries on.
 * ReadTable loads a file and hands its text to ParseTable. KnownNames collects what a table
 * vouches for through the same AcxNamesIn scanner the tests run over driver sources, so the table
 * side and the source side are matched by one rule.
 */
#include "acx_table.h"

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

namespace acxref {

namespace {

// An unindented line must start with one of these words, or it is reported as an unknown kind.
const std::set<std::string> Kinds = {"routine", "init",   "callback", "record",
                                     "enum",    "handle", "macro",    "constant"};

// Whitespace is judged by isspace through unsigned char. A line of only whitespace gives "".
std::string Trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

// The first word and the rest of the line.
std::pair<std::string, std::string> SplitWord(const std::string& text) {
    // Splits at the first space or tab. Only the rest is trimmed. For example, "0 Size" gives
    // {"0", "Size"}, and a bare "Size" gives {"Size", ""}, which the callers treat as a missing
    // type.
    size_t space = text.find_first_of(" \t");
    if (space == std::string::npos) {
        return {text, ""};
    }
    return {text.substr(0, space), Trim(std::string_view(text).substr(space))};
}

// Base 0 lets std::stoll read decimal, 0x hex and leading-0 octal. The check on used rejects
// trailing text such as "12abc". The catch turns an empty, non-numeric or out-of-range text into
// false. On false, *number is left as the caller set it.
bool ParseNumber(const std::string& text, int64_t* number) {
    try {
        size_t used = 0;
        long long value = std::stoll(text, &used, 0);
        if (used != text.size()) {
            return false;
        }
        *number = value;
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

Table ParseTable(std::string_view text) {
    Table table;
    std::istringstream lines{std::string(text)};
    std::string raw;
    int lineNumber = 0;
    // Points at the entry that indented facts belong to, or is null between entries. It is set
    // again from back() right after each push_back, because growing Entries moves its elements.
    Entry* current = nullptr;
    auto error = [&](const std::string& what) {
        table.Errors.push_back("line " + std::to_string(lineNumber) + ": " + what);
    };
    while (std::getline(lines, raw)) {
        ++lineNumber;
        // Everything from the first '#' on is a comment, with no escaping, so a '#' can never be
        // part of a fact.
        std::string line = raw.substr(0, raw.find('#'));
        if (Trim(line).empty()) {
            // A truly blank line closes the entry. A comment-only line keeps it open, so facts can
            // continue after a comment.
            if (raw.find('#') == std::string::npos) {
                current = nullptr; // a blank line ends an entry; a comment line does not
            }
            continue;
        }
        // Indentation is read from the untrimmed line: any leading whitespace marks a fact rather
        // than a new entry.
        const bool indented = std::isspace(static_cast<unsigned char>(line[0]));
        auto [word, rest] = SplitWord(Trim(line));
        if (!indented) {
            if (Kinds.count(word) == 0) {
                error("unknown kind '" + word + "'");
                current = nullptr;
                continue;
            }
            // A missing or multi-word name is reported, but the entry is still added with that
            // text as its name, so later facts still attach to it.
            if (rest.empty() || rest.find(' ') != std::string::npos) {
                error("an entry needs one name");
            }
            table.Entries.push_back(Entry{});
            current = &table.Entries.back();
            current->Kind = word;
            current->Name = rest;
            current->Line = lineNumber;
            continue;
        }
        // This catches facts after a blank line, facts at the top of the text, and facts after an
        // unknown kind, which reset current.
        if (current == nullptr) {
            error("a fact outside an entry");
            continue;
        }
        if (word == "page") {
            current->Page = rest;
        } else if (word == "pointer") {
            current->Pointer = rest;
        } else if (word == "returns") {
            current->Returns = rest;
        } else if (word == "param") {
            // The param is kept even when its type is missing, so one bad line costs one error and
            // not the whole entry.
            auto [name, type] = SplitWord(rest);
            if (type.empty()) {
                error("param needs a name and a type");
            }
            current->Params.push_back({name, type});
        } else if (word == "member") {
            auto [offsetText, nameAndType] = SplitWord(rest);
            auto [name, type] = SplitWord(nameAndType);
            int64_t offset = 0;
            // On a bad offset the member is still added, with offset 0, after the error.
            if (!ParseNumber(offsetText, &offset) || type.empty()) {
                error("member needs an offset, a name and a type");
            }
            current->Members.push_back({static_cast<uint64_t>(offset), name, type});
        } else if (word == "size") {
            int64_t size = 0;
            if (!ParseNumber(rest, &size)) {
                error("size needs a number");
            }
            // HasSize is set even when the number failed, with Size left at 0.
            current->Size = static_cast<uint64_t>(size);
            current->HasSize = true;
        } else if (word == "value") {
            auto [name, numberText] = SplitWord(rest);
            int64_t number = 0;
            // A constant takes the whole rest as its value and keeps the text as written. Other
            // kinds take a name and then a number. For example, "value AcxFoo 3" adds {"AcxFoo",
            // 3}.
            if (current->Kind == "constant") {
                current->ValueText = rest;
                if (!ParseNumber(rest, &number)) {
                    error("value needs a number");
                }
                continue;
            }
            if (!ParseNumber(numberText, &number)) {
                error("value needs a name and a number");
            }
            current->Values.push_back({name, number});
        } else if (word == "type") {
            current->Type = rest;
        } else if (word == "irql") {
            current->Irql = rest;
        } else if (word != "note") {
            error("unknown fact '" + word + "'");
        }
    }
    for (const Entry& entry : table.Entries) {
        if (entry.Page.empty()) {
            table.Errors.push_back("line " + std::to_string(entry.Line) + ": " + entry.Name +
                                   " names no page");
        }
    }
    return table;
}

Table ReadTable(const std::string& path) {
    std::ifstream file(path);
    // An unreadable file gives a table with no entries and this one error.
    if (!file) {
        Table table;
        table.Errors.push_back("cannot read " + path);
        return table;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return ParseTable(text.str());
}

std::vector<std::string> AcxNamesIn(std::string_view source) {
    // The regexes are compiled once. The identifier scan finds whole identifiers, including those
    // in comments and string literals. regex_match then requires the prefix at the very start.
    // Bare "ACX", as in a comment like "ACX itself", is dropped.
    static const std::regex identifier(R"([A-Za-z_][A-Za-z0-9_]*)");
    static const std::regex acxName(R"((Acx|ACX|PACX|EvtAcx|EVT_ACX|PFN_ACX)[A-Za-z0-9_]*)");
    std::vector<std::string> names;
    std::string text(source);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), identifier); it != std::sregex_iterator();
         ++it) {
        const std::string name = it->str();
        if (name != "ACX" && std::regex_match(name, acxName)) {
            names.push_back(name);
        }
    }
    return names;
}

std::set<std::string> KnownNames(const Table& table) {
    std::set<std::string> known;
    // Pulls the ACX names out of free type text such as a pointer, result or parameter type.
    auto addFrom = [&](const std::string& text) {
        for (const std::string& name : AcxNamesIn(text)) {
            known.insert(name);
        }
    };
    for (const Entry& entry : table.Entries) {
        // Entry names are added whether or not they carry an ACX prefix.
        known.insert(entry.Name);
        addFrom(entry.Pointer);
        addFrom(entry.Returns);
        for (const Param& param : entry.Params) {
            addFrom(param.Type);
        }
        for (const Member& member : entry.Members) {
            addFrom(member.Type);
            std::string name = member.Name;
            // A dotted member name adds every part. For example, "u.KsFormat" adds "u" and
            // "KsFormat". Names without a prefix are harmless here, since lookups only ever ask
            // about names AcxNamesIn found.
            for (size_t dot; (dot = name.find('.')) != std::string::npos;) {
                known.insert(name.substr(0, dot));
                name = name.substr(dot + 1);
            }
            known.insert(name);
        }
        for (const Value& value : entry.Values) {
            known.insert(value.Name);
        }
    }
    return known;
}

} // namespace acxref
