// Writes the C++ checks that hold platform/include/acx.h to the table of ACX names: one block per
// entry, each comparing what the header declares with what the table says (types through
// std::is_same, offsets, sizes and values by number). Usage: acx_check_generator TABLE OUTPUT
#include "acx_table.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace {

std::string Quote(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string ParamList(const acxref::Entry& entry) {
    std::string list;
    for (const acxref::Param& param : entry.Params) {
        list += (list.empty() ? "" : ", ") + param.Type;
    }
    return list;
}

// The type of a function that returns what the entry returns and takes its parameters.
std::string FunctionType(const acxref::Entry& entry) {
    return entry.Returns + "(" + ParamList(entry) + ")";
}

void WriteEntry(std::ostream& out, const acxref::Entry& entry, const acxref::Table& table) {
    const std::string at = "{" + Quote(entry.Name) + ", " + Quote(entry.Page) + "}";
    out << "    // " << entry.Kind << " " << entry.Name << "\n";
    if (entry.Kind == "routine" || entry.Kind == "init") {
        out << "    Same<decltype(&" << entry.Name << "), " << entry.Returns << " (*)(" << ParamList(entry)
            << ")>(out, " << at << ", \"signature\");\n";
    }
    if (entry.Kind == "init" && !entry.Params.empty()) {
        // An init fills the record its first parameter points at, starting with its size.
        for (const acxref::Entry& record : table.Entries) {
            if (record.Kind != "record" || record.Pointer != entry.Params[0].Type) {
                continue;
            }
            out << "    {\n        " << record.Name << " filled;\n"
                << "        std::memset(&filled, 0xA5, sizeof(filled));\n        " << entry.Name
                << "(&filled";
            for (size_t i = 1; i < entry.Params.size(); ++i) {
                out << ", " << entry.Params[i].Type << "{}";
            }
            out << ");\n        Equal(out, " << at
                << ", \"sets Size\", static_cast<uint64_t>(filled.Size), sizeof(" << record.Name
                << "));\n    }\n";
        }
    }
    if (entry.Kind == "callback") {
        out << "    Same<" << entry.Name << ", " << FunctionType(entry) << ">(out, " << at
            << ", \"signature\");\n";
    }
    if (!entry.Pointer.empty()) {
        out << "    Same<" << entry.Pointer << ", " << entry.Name << "*>(out, " << at << ", \"pointer type "
            << entry.Pointer << "\");\n";
    }
    if (entry.Kind == "record") {
        for (const acxref::Member& member : entry.Members) {
            const std::string what = "member " + member.Name;
            out << "    Same<decltype(std::declval<" << entry.Name << "&>()." << member.Name << "), "
                << member.Type << ">(out, " << at << ", " << Quote(what + " type") << ");\n";
            out << "    Equal(out, " << at << ", " << Quote(what + " offset") << ", offsetof(" << entry.Name
                << ", " << member.Name << "), " << member.Offset << "u);\n";
        }
        if (entry.HasSize) {
            out << "    Equal(out, " << at << ", \"size\", sizeof(" << entry.Name << "), " << entry.Size
                << "u);\n";
        }
    }
    if (entry.Kind == "enum") {
        for (const acxref::Value& value : entry.Values) {
            out << "    Same<decltype(" << value.Name << "), " << entry.Name << ">(out, " << at << ", "
                << Quote("enumerator " + value.Name + " type") << ");\n";
            out << "    Equal(out, " << at << ", " << Quote("enumerator " + value.Name + " value")
                << ", static_cast<int64_t>(" << value.Name << "), static_cast<int64_t>(" << value.Number
                << "));\n";
        }
    }
    if (entry.Kind == "handle") {
        out << "    Holds(out, " << at << ", \"an opaque pointer\", std::is_pointer_v<" << entry.Name
            << "> && sizeof(" << entry.Name << ") == sizeof(void*));\n";
    }
    if (entry.Kind == "macro") {
        out << "#ifdef " << entry.Name << "\n    Holds(out, " << at << ", \"defined\", true);\n#else\n"
            << "    Holds(out, " << at << ", \"defined\", false);\n#endif\n";
    }
    if (entry.Kind == "constant") {
        out << "    Same<std::remove_cv_t<decltype(" << entry.Name << ")>, " << entry.Type << ">(out, " << at
            << ", \"type\");\n";
        out << "    Equal(out, " << at << ", \"value\", static_cast<int64_t>(" << entry.Name
            << "), static_cast<int64_t>(" << entry.ValueText << "));\n";
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: acx_check_generator TABLE OUTPUT\n";
        return 2;
    }
    const acxref::Table table = acxref::ReadTable(argv[1]);
    for (const std::string& error : table.Errors) {
        std::cerr << argv[1] << ": " << error << "\n";
    }
    if (!table.Errors.empty()) {
        return 1;
    }
    std::ostringstream out;
    out << "// Written by acx_check_generator from " << argv[1] << "; do not edit.\n"
        << "#include \"acx_header_checks.h\"\n\n#include <cstring>\n\nnamespace acxref {\n\n"
        << "void CheckHeaderAgainstTable(std::vector<CheckResult>& out) {\n";
    for (const acxref::Entry& entry : table.Entries) {
        WriteEntry(out, entry, table);
    }
    out << "}\n\n} // namespace acxref\n";
    std::ofstream file(argv[2]);
    file << out.str();
    return file ? 0 : 1;
}
