// The "Acx" 1.1 table a module binds. Both tables share the routines; the older one reports the
// release before the pin's stream limit, and the routines read the module's knobs for the rest.
#include "acx_state.h"

namespace cvsim::acx {

namespace {

#define CV_ACX_TABLE_ENTRY(Ret, Name, Params, Args) routines::Name,

constexpr CV_ACX_FUNCTIONS MakeTable(ULONG minorVersion, ULONG pinConfigSize) {
    CV_ACX_FUNCTIONS table{sizeof(CV_ACX_FUNCTIONS),
                           CV_ACX_MAJOR_VERSION,
                           minorVersion,
                           {},
                           CV_ACX_FUNCTION_LIST(CV_ACX_TABLE_ENTRY)};
    table.RecordSizes[CV_RECORD_INDEX_ACX_PIN_CONFIG] = pinConfigSize;
    return table;
}

#undef CV_ACX_TABLE_ENTRY

constexpr CV_ACX_FUNCTIONS CurrentTable = MakeTable(CV_ACX_MINOR_VERSION, sizeof(ACX_PIN_CONFIG));
constexpr CV_ACX_FUNCTIONS OlderTable = MakeTable(0, offsetof(ACX_PIN_CONFIG, MaxStreams));

} // namespace

const CV_ACX_FUNCTIONS* FunctionTable(bool olderAcx) {
    InstallDevicePnpHooks();
    return olderAcx ? &OlderTable : &CurrentTable;
}

} // namespace cvsim::acx
