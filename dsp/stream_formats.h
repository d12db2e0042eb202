// The 24 supported stream formats, their 104-byte descriptors, the list builder and the matcher.
#pragma once

// The platform's headers, in the order its kit wants them.
#include <ntddk.h>
#include <wdf.h>
#include <acx.h>
#include "dsp_types.h"

#define SupportedFormatCount 24u

// Entry Index (0 to 23) of the supported set, in list order.
StreamFormat SupportedFormat(ULONG Index);

// Fills the descriptor for one format (no gaps, little-endian).
VOID FillFormatDescriptor(const StreamFormat* Format, KSDATAFORMAT_WAVEFORMATEXTENSIBLE* Descriptor);

// PASSIVE_LEVEL. Creates the 24 data-format objects on Device, parented to ParentObject, adds
// them to FormatList in order and makes the first the default. Stops at the first failing call
// and returns its status; what was added stays.
NTSTATUS BuildFormatList(WDFDEVICE Device, WDFOBJECT ParentObject, ACXDATAFORMATLIST FormatList);

// Any IRQL. STATUS_SUCCESS with the matched format, or STATUS_NO_MATCH with Format all zeros.
NTSTATUS MatchStreamFormat(ACXDATAFORMAT DataFormat, StreamFormat* Format);
