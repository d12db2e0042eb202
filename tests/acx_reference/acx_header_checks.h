// What the generated checks report, and the three ways they compare: two types, two numbers, or
// one condition. A mismatch names the table entry, its page and both sides.
#pragma once

#include <acx.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace acxref {

struct EntryRef {
    const char* Name;
    const char* Page;
};

struct CheckResult {
    std::string Entry;
    std::string Page;
    std::string What;
    bool Ok = false;
    std::string Detail; // on a mismatch: the table's side, then the header's
};

template <class T> std::string TypeName() {
    std::string_view function = __PRETTY_FUNCTION__;
    size_t start = function.find("T = ");
    if (start == std::string_view::npos) {
        return std::string(function);
    }
    start += 4;
    size_t end = function.find_first_of(";]", start);
    return std::string(function.substr(start, end - start));
}

template <class Declared, class Expected>
void Same(std::vector<CheckResult>& out, EntryRef entry, const char* what) {
    const bool ok = std::is_same_v<Declared, Expected>;
    out.push_back({entry.Name, entry.Page, what, ok,
                   ok ? "" : "table: " + TypeName<Expected>() + "; acx.h: " + TypeName<Declared>()});
}

template <class A, class B>
void Equal(std::vector<CheckResult>& out, EntryRef entry, const char* what, A declared, B expected) {
    const bool ok = static_cast<int64_t>(declared) == static_cast<int64_t>(expected);
    out.push_back({entry.Name, entry.Page, what, ok,
                   ok ? ""
                      : "table: " + std::to_string(static_cast<int64_t>(expected)) +
                            "; acx.h: " + std::to_string(static_cast<int64_t>(declared))});
}

inline void Holds(std::vector<CheckResult>& out, EntryRef entry, const char* what, bool ok) {
    out.push_back({entry.Name, entry.Page, what, ok, ok ? "" : "not so in acx.h"});
}

// Generated from the table.
void CheckHeaderAgainstTable(std::vector<CheckResult>& out);

} // namespace acxref
