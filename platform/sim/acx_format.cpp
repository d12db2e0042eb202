// Data formats and data-format lists. A data format keeps its own copy of the descriptor it was
// created from (the driver refills one buffer for every format) and answers the wave-format views
// from that copy.
#include "acx_state.h"

#include "cvsim/system.h"

namespace cvsim::acx::routines {

namespace {

// Far above any wave format; keeps a garbage FormatSize from turning into a huge copy.
constexpr ULONG MaximumFormatSize = 64 * 1024;

} // namespace

// The list object's default parent is the device. Its FormatListState is shared between the
// object's payload and any pin mode list it is later assigned to, so formats added afterwards are
// seen through the pin too.
NTSTATUS AcxDataFormatListCreate(PCV_DRIVER_GLOBALS module, WDFDEVICE device,
                                 PWDF_OBJECT_ATTRIBUTES attributes, PACX_DATAFORMAT_LIST_CONFIG config,
                                 ACXDATAFORMATLIST* formatList) {
    constexpr const char* call = "AcxDataFormatListCreate";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(config, "Config", call) ||
        !RequirePointer(formatList, "FormatList", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    *formatList = nullptr;
    // *formatList was nulled above, so this and every later failure, injected ones included, leave
    // the caller with a null handle.
    if (config->Size != sizeof(ACX_DATAFORMAT_LIST_CONFIG)) {
        VerifierViolation(cvsim::rules::InvalidParameter, call, "Config->Size is %u", config->Size);
        return STATUS_INVALID_PARAMETER;
    }
    CheckObject(device, ObjectKind::Device, call);
    if (!RequireOwnObject(module, device, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    // The state is made before the object so the payload and the handle written below refer to the
    // same record.
    auto state = std::make_shared<FormatListState>();
    auto payload = std::make_unique<DataFormatListPayload>();
    payload->State = state;
    ObjectCreateParams params;
    params.Module = module;
    params.Kind = ObjectKind::DataFormatList;
    params.Attributes = attributes;
    params.DefaultParent = device;
    params.Payload = std::move(payload);
    params.Call = call;
    WDFOBJECT handle = CreateObject(std::move(params));
    std::lock_guard lock(StateMutex());
    // The record learns its own handle only after CreateObject returns, and it does so under the
    // lock.
    state->Handle = static_cast<ACXDATAFORMATLIST>(handle);
    *formatList = state->Handle;
    return STATUS_SUCCESS;
}

// Only KS-format configs are accepted. The descriptor is copied whole, FormatSize bytes from its
// start, into a new Descriptor owned by the new format object, which defaults to the device as
// parent.
NTSTATUS AcxDataFormatCreate(PCV_DRIVER_GLOBALS module, WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes,
                             PACX_DATAFORMAT_CONFIG config, ACXDATAFORMAT* format) {
    constexpr const char* call = "AcxDataFormatCreate";
    CheckModule(module, call);
    if (!RequireIrql(PASSIVE_LEVEL, call) || !RequirePointer(config, "Config", call) ||
        !RequirePointer(format, "Format", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    *format = nullptr;
    if (config->Size != sizeof(ACX_DATAFORMAT_CONFIG)) {
        VerifierViolation(cvsim::rules::InvalidParameter, call, "Config->Size is %u", config->Size);
        return STATUS_INVALID_PARAMETER;
    }
    if (config->Type != AcxDataFormatKsFormat) {
        VerifierViolation(cvsim::rules::InvalidParameter, call, "Config->Type is %d",
                          static_cast<int>(config->Type));
        return STATUS_INVALID_PARAMETER;
    }
    if (!RequirePointer(config->u.KsFormat, "Config->u.KsFormat", call)) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto* ksFormat = static_cast<const KSDATAFORMAT*>(config->u.KsFormat);
    // FormatSize counts the whole descriptor, header included. A WAVEFORMATEX descriptor is
    // typically 64 + 18 + cbSize bytes, so a plain PCM one comes to 82.
    ULONG formatSize = ksFormat->FormatSize;
    // With a 64-byte KSDATAFORMAT, sizes 64 through 65536 pass, while 16 or 65537 are refused
    // before a single byte is copied.
    if (formatSize < sizeof(KSDATAFORMAT) || formatSize > MaximumFormatSize) {
        VerifierViolation(cvsim::rules::InvalidParameter, call, "FormatSize %u", formatSize);
        return STATUS_INVALID_PARAMETER;
    }
    CheckObject(device, ObjectKind::Device, call);
    if (!RequireOwnObject(module, device, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    auto copy = std::make_shared<Descriptor>();
    const auto* bytes = static_cast<const uint8_t*>(config->u.KsFormat);
    // Copying here means the driver may overwrite its buffer for the next format without changing
    // this one.
    copy->Bytes.assign(bytes, bytes + formatSize);
    *format =
        static_cast<ACXDATAFORMAT>(CreateDataFormatObject(module, attributes, device, std::move(copy), call));
    return STATUS_SUCCESS;
}

// Callable up to DISPATCH_LEVEL. The list entry shares the format's descriptor rather than copying
// it.
NTSTATUS AcxDataFormatListAddDataFormat(PCV_DRIVER_GLOBALS module, ACXDATAFORMATLIST formatList,
                                        ACXDATAFORMAT format) {
    constexpr const char* call = "AcxDataFormatListAddDataFormat";
    CheckModule(module, call);
    if (!RequireIrql(DISPATCH_LEVEL, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* listPayload =
        OwnPayload<DataFormatListPayload>(module, formatList, ObjectKind::DataFormatList, call);
    auto* formatPayload = OwnPayload<DataFormatPayload>(module, format, ObjectKind::DataFormat, call);
    if (listPayload == nullptr || formatPayload == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    std::lock_guard lock(StateMutex());
    FormatListState& list = *listPayload->State;
    if (list.Deleted) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    for (const FormatListState::Entry& entry : list.Entries) {
        // Adding the same format handle twice is refused, so each handle appears in a list at most
        // once.
        if (entry.Handle == format) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    list.Entries.push_back({format, formatPayload->Format});
    // The first format of a list without a default becomes its default.
    if (!list.DefaultIndex.has_value()) {
        // Entries are only appended in this code, so a stored index stays valid. For example,
        // adding A to an empty list sets DefaultIndex to 0, and adding B next leaves it at 0.
        list.DefaultIndex = list.Entries.size() - 1;
    }
    return STATUS_SUCCESS;
}

// Either points the default at an existing entry or appends the format first. With entries [A, B],
// assigning B sets index 1, while assigning C gives [A, B, C] with index 2.
NTSTATUS AcxDataFormatListAssignDefaultDataFormat(PCV_DRIVER_GLOBALS module, ACXDATAFORMATLIST formatList,
                                                  ACXDATAFORMAT format) {
    constexpr const char* call = "AcxDataFormatListAssignDefaultDataFormat";
    CheckModule(module, call);
    if (!RequireIrql(DISPATCH_LEVEL, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* listPayload =
        OwnPayload<DataFormatListPayload>(module, formatList, ObjectKind::DataFormatList, call);
    auto* formatPayload = OwnPayload<DataFormatPayload>(module, format, ObjectKind::DataFormat, call);
    if (listPayload == nullptr || formatPayload == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail(call, &status)) {
        return status;
    }
    std::lock_guard lock(StateMutex());
    FormatListState& list = *listPayload->State;
    if (list.Deleted) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The default is one of the list's formats: a format not yet in the list joins it.
    for (size_t index = 0; index < list.Entries.size(); ++index) {
        if (list.Entries[index].Handle == format) {
            list.DefaultIndex = index;
            return STATUS_SUCCESS;
        }
    }
    list.Entries.push_back({format, formatPayload->Format});
    list.DefaultIndex = list.Entries.size() - 1;
    return STATUS_SUCCESS;
}

// Null when the descriptor's specifier is not WAVEFORMATEX or its bytes are too short. Otherwise
// the pointer is into the format's descriptor copy, which stays valid while that descriptor lives.
PVOID AcxDataFormatGetWaveFormatEx(PCV_DRIVER_GLOBALS module, ACXDATAFORMAT format) {
    constexpr const char* call = "AcxDataFormatGetWaveFormatEx";
    CheckModule(module, call);
    if (!RequireIrql(DISPATCH_LEVEL, call)) {
        return nullptr;
    }
    auto* payload = OwnPayload<DataFormatPayload>(module, format, ObjectKind::DataFormat, call);
    if (payload == nullptr) {
        return nullptr;
    }
    // The driver gets a writable pointer, as on the platform; the copy is the format's own.
    return const_cast<WAVEFORMATEX*>(WaveFormatExView(payload->Format->Bytes));
}

PVOID AcxDataFormatGetWaveFormatExtensible(PCV_DRIVER_GLOBALS module, ACXDATAFORMAT format) {
    constexpr const char* call = "AcxDataFormatGetWaveFormatExtensible";
    CheckModule(module, call);
    if (!RequireIrql(DISPATCH_LEVEL, call)) {
        return nullptr;
    }
    auto* payload = OwnPayload<DataFormatPayload>(module, format, ObjectKind::DataFormat, call);
    if (payload == nullptr) {
        return nullptr;
    }
    // Null unless the descriptor is a WAVEFORMATEX tagged extensible whose cbSize and length cover
    // the extensible fields.
    return const_cast<WAVEFORMATEXTENSIBLE*>(WaveFormatExtensibleView(payload->Format->Bytes));
}

} // namespace cvsim::acx::routines
