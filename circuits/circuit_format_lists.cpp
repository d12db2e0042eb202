// The streaming pin's format lists: the raw-mode list and one list per signal-processing mode,
// each with its own 24 format objects, all parented to the circuit.
#include "cv_circuits.h"
#include "../dsp/stream_formats.h"

namespace {

const GUID* const RenderModes[] = {&AUDIO_SIGNALPROCESSINGMODE_DEFAULT};
const GUID* const CaptureModes[] = {&AUDIO_SIGNALPROCESSINGMODE_DEFAULT,
                                    &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS};

} // namespace

// PASSIVE_LEVEL; no lock. Stops at the first failure; what was made stays with the circuit.
NTSTATUS AssignPinFormatLists(WDFDEVICE Device, ACXCIRCUIT Circuit, ACXPIN Pin,
                              CvCircuitDirection Direction) {
    ACXDATAFORMATLIST rawList = AcxPinGetRawDataFormatList(Pin);
    if (rawList == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = BuildFormatList(Device, Circuit, rawList);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    const GUID* const* modes = Direction == CvCircuitRender ? RenderModes : CaptureModes;
    const ULONG modeCount = Direction == CvCircuitRender ? ARRAYSIZE(RenderModes) : ARRAYSIZE(CaptureModes);
    for (ULONG index = 0; index < modeCount; ++index) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Circuit;
        ACX_DATAFORMAT_LIST_CONFIG listConfig;
        ACX_DATAFORMAT_LIST_CONFIG_INIT(&listConfig);
        ACXDATAFORMATLIST modeList = nullptr;
        status = AcxDataFormatListCreate(Device, &attributes, &listConfig, &modeList);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = BuildFormatList(Device, Circuit, modeList);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        status = AcxPinAssignModeDataFormatList(Pin, modes[index], modeList);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}
