/*
 * Converts a client's audio into the mix format in blocks. Read drains the encoded ready_ buffer
 * and calls Refill when it is empty. Refill pulls up to BlockFrames frames from the source, maps
 * channels into interleaved float, resamples with libsoxr when the rates differ, then clamps and
 * encodes to the target sample kind. Once the source gives no frames, the resampler is asked for
 * its tail, and after that Refill reports the end.
 */
#include "audiostack/shared_mode_converter.h"

#include <soxr.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace cvhost {

namespace {

// The number of frames pulled from the source per pass; it sizes inputBytes_, mapped_ and
// resampled_.
constexpr size_t BlockFrames = 4096;

} // namespace

SharedModeConverter::SharedModeConverter(const ClientFormat& from, const ClientFormat& to, Source source)
    : from_(from), to_(to), source_(std::move(source)) {
    if (from.SampleRate != to.SampleRate) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t error = nullptr;
        // The resampler runs at the output channel count because channel mapping happens before
        // resampling.
        resampler_ = soxr_create(from.SampleRate, to.SampleRate, to.Channels, &error, &io, &quality, nullptr);
        assert(error == nullptr && resampler_ != nullptr);
    }
    inputBytes_.resize(BlockFrames * from.BlockAlign());
    mapped_.resize(BlockFrames * to.Channels);
    // Room for a whole block at the output rate, with slack for the resampler's flush.
    const size_t outFrames = BlockFrames * to.SampleRate / from.SampleRate + 1024;
    resampled_.resize(outFrames * to.Channels);
}

SharedModeConverter::~SharedModeConverter() {
    if (resampler_ != nullptr) {
        soxr_delete(resampler_);
    }
}

// Adding fromRate before dividing by 2*fromRate rounds halves up: 10 frames from 44100 to 48000 Hz
// is exactly 10.88, and (960000 + 44100) / 88200 gives 11.
uint64_t SharedModeConverter::MixFrames(uint64_t clientFrames, uint32_t fromRate, uint32_t toRate) {
    // libsoxr ends a flushed stream at the exact length rounded to the nearest frame, halves up.
    return (clientFrames * toRate * 2 + fromRate) / (2ull * fromRate);
}

std::string SharedModeConverter::Description() const {
    std::string text;
    if (from_.SampleRate != to_.SampleRate) {
        text = "libsoxr high quality, " + std::to_string(from_.SampleRate) + " -> " +
               std::to_string(to_.SampleRate) + " Hz";
    }
    if (from_.Channels != to_.Channels) {
        text += (text.empty() ? "" : "; ") + std::to_string(from_.Channels) + " channel(s) -> " +
                std::to_string(to_.Channels) +
                (to_.Channels == 1     ? " (averaged)"
                 : from_.Channels == 1 ? " (copied)"
                                       : " (front pair kept)");
    }
    text += (text.empty() ? "" : "; ") + std::string("samples to ") + KindName(to_.Kind);
    return text;
}

void SharedModeConverter::MapChannels(const uint8_t* in, size_t frames, float* out) const {
    const uint32_t inChannels = from_.Channels;
    const uint32_t outChannels = to_.Channels;
    const uint32_t width = from_.BytesPerSample();
    std::vector<float> frame(inChannels);
    for (size_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < inChannels; ++c) {
            // Frames are interleaved, so sample c of frame f starts at (f*inChannels + c) * width
            // bytes.
            frame[c] = static_cast<float>(DecodeSampleValue(in + (f * inChannels + c) * width, from_.Kind));
        }
        float* target = out + f * outChannels;
        if (inChannels == outChannels) {
            std::memcpy(target, frame.data(), outChannels * sizeof(float));
        } else if (outChannels == 1) {
            float sum = 0;
            for (uint32_t c = 0; c < inChannels; ++c) {
                sum += frame[c];
            }
            target[0] = sum / static_cast<float>(inChannels);
        } else {
            for (uint32_t c = 0; c < outChannels; ++c) {
                target[c] = frame[inChannels == 1 ? 0 : std::min(c, inChannels - 1)];
            }
        }
    }
}

bool SharedModeConverter::Refill() {
    ready_.clear();
    readyUsed_ = 0;
    size_t outFrames = 0;
    // Loops while a pass yields no output frames; the flushed_ check ends the loop once the tail
    // is out.
    while (outFrames == 0) {
        if (flushed_) {
            return false;
        }
        size_t inFrames = 0;
        if (!sourceEnded_) {
            const size_t bytes = source_(inputBytes_.data(), inputBytes_.size());
            inFrames = bytes / from_.BlockAlign();
            // Fewer bytes than one frame count as the end, and the source is not called again
            // after that.
            sourceEnded_ = inFrames == 0;
        }
        if (inFrames > 0) {
            MapChannels(inputBytes_.data(), inFrames, mapped_.data());
        }
        if (resampler_ == nullptr) {
            // Without a resampler there is no tail to flush, so the end of the source is the end
            // of the stream.
            if (inFrames == 0) {
                flushed_ = true;
                return false;
            }
            std::memcpy(resampled_.data(), mapped_.data(), inFrames * to_.Channels * sizeof(float));
            outFrames = inFrames;
            break;
        }
        // An empty input (null) asks the resampler for its tail; it returns less than asked once
        // the tail is out.
        const size_t capacity = resampled_.size() / to_.Channels;
        size_t used = 0;
        const soxr_error_t error = soxr_process(resampler_, inFrames > 0 ? mapped_.data() : nullptr, inFrames,
                                                &used, resampled_.data(), capacity, &outFrames);
        assert(error == nullptr);
        (void)error;
        assert(used == inFrames);
        // A flush that fills the whole buffer may have more tail left, so a later Refill makes
        // another empty call.
        if (inFrames == 0 && outFrames < capacity) {
            flushed_ = true;
        }
    }
    ready_.resize(outFrames * to_.BlockAlign());
    const uint32_t width = to_.BytesPerSample();
    for (size_t i = 0; i < outFrames * to_.Channels; ++i) {
        double value = resampled_[i];
        // NaN is written as silence and is not counted as clipped.
        if (std::isnan(value)) {
            value = 0;
        }
        if (value > 1.0 || value < -1.0) {
            ++clipped_;
            value = std::clamp(value, -1.0, 1.0); // the integer types saturate one step below +1
        }
        EncodeSampleValue(value, to_.Kind, ready_.data() + i * width);
    }
    return true;
}

size_t SharedModeConverter::Read(uint8_t* out, size_t bytes) {
    // Only whole frames are handed out; a request smaller than one frame returns 0.
    bytes -= bytes % to_.BlockAlign();
    size_t given = 0;
    while (given < bytes) {
        // Refill runs only once ready_ is fully used; false means the stream is over, and the
        // short count tells the caller so.
        if (readyUsed_ == ready_.size() && !Refill()) {
            break;
        }
        const size_t chunk = std::min(bytes - given, ready_.size() - readyUsed_);
        std::memcpy(out + given, ready_.data() + readyUsed_, chunk);
        readyUsed_ += chunk;
        given += chunk;
    }
    return given;
}

} // namespace cvhost
