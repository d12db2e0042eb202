// The table of ACX names (docs/platform/acx-names.txt) read into memory, and the scanner that
// finds ACX names in source text. Shared by the generator of the header checks and the tests.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace acxref {

struct Param {
    std::string Name;
    std::string Type;
};

struct Member {
    uint64_t Offset = 0;
    std::string Name; // "u.KsFormat" for a member of a union member
    std::string Type;
};

struct Value {
    std::string Name;
    int64_t Number = 0;
};

struct Entry {
    std::string Kind; // routine, init, callback, record, enum, handle, macro, constant
    std::string Name;
    int Line = 0;
    std::string Page;
    std::string Pointer;
    std::string Returns;
    std::vector<Param> Params;
    std::vector<Member> Members;
    uint64_t Size = 0;
    bool HasSize = false;
    std::vector<Value> Values;
    std::string Type;      // of a constant
    std::string ValueText; // of a constant, as written
    std::string Irql;
};

struct Table {
    std::vector<Entry> Entries;
    std::vector<std::string> Errors; // "line N: what"
};

Table ParseTable(std::string_view text);
Table ReadTable(const std::string& path);

// Every ACX name the table knows: entry and pointer names, members (each part of a dotted name),
// enumeration values, and the ACX names inside parameter, member and result types.
std::set<std::string> KnownNames(const Table& table);

// The ACX names in a piece of source: identifiers that begin with Acx, ACX, PACX, EvtAcx,
// EVT_ACX or PFN_ACX (an identifier that only contains one of them, such as a driver's
// RequiredAcxMajorVersion, is the driver's own).
std::vector<std::string> AcxNamesIn(std::string_view source);

} // namespace acxref
