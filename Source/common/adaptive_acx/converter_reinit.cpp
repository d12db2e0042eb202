// Converter re-initialisation for a stream: back to the state right after initialisation for the
// stream's format (silent history, index and phase 0) while the conversion counters run on.
#include "cv_engine.h"
#include "../../../dsp/rate_converters.h"

// Called by the tick for a stream it holds, or by the state callbacks while the stream takes no
// part in ticks. A primed render converter still held input that was never flushed out: its
// tail is booked as lost.
BOOLEAN ReinitRenderConverter(PCV_ADAPTIVE_STREAM Stream) {
    if (Stream->RenderConverterPrimed) {
        Stream->Statistics.LostTailFrames += RenderFlushCableFrames;
    }
    Stream->RenderConverterPrimed = FALSE;
    ConversionCounters kept = Stream->RenderConverter.Counters;
    BOOLEAN accepted = InitRenderConverter(&Stream->RenderConverter, &Stream->Format);
    Stream->Statistics.ConverterResets += 1;
    Stream->RenderConverter.Counters = kept;
    return accepted;
}

// Same calling rules as ReinitRenderConverter.
BOOLEAN ReinitCaptureConverter(PCV_ADAPTIVE_STREAM Stream) {
    ConversionCounters kept = Stream->CaptureConverter.Counters;
    BOOLEAN accepted = InitCaptureConverter(&Stream->CaptureConverter, &Stream->Format);
    Stream->Statistics.ConverterResets += 1;
    Stream->CaptureConverter.Counters = kept;
    return accepted;
}
