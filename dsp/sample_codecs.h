// Sample codecs: stored samples to and from the internal signed 32-bit value (full scale 2^31),
// integer-only, every lossy event counted.
#pragma once

#include "dsp_types.h"

ULONG BytesPerSample(ULONG SampleType);
LONG DecodeSample(const UCHAR* Sample, ULONG SampleType, ConversionCounters* Counters);
VOID EncodeSample(LONG Value, ULONG SampleType, UCHAR* Output, ConversionCounters* Counters);
ULONG FloatBitsFromFixed(LONG Value, ConversionCounters* Counters);
VOID EncodeFrame(CableFrame Frame, ULONG Channels, ULONG SampleType, UCHAR* Output,
                 ConversionCounters* Counters);
// Runs of frames: the same as DecodeSample or EncodeFrame frame by frame (values and counters),
// with the sample type chosen once per run.
VOID DecodeFrames(const UCHAR* Input, ULONG Frames, ULONG Channels, ULONG SampleType, CableFrame* Output,
                  ConversionCounters* Counters);
VOID EncodeFrames(const CableFrame* Frames, ULONG Count, ULONG Channels, ULONG SampleType, UCHAR* Output,
                  ConversionCounters* Counters);
