// What the audio stack may offer: any wave format as it stands. A supported one opens a stream in
// the format it describes; anything else is refused with the driver's status and leaves no stream.
#include "cable_kit.h"

#include "audiostack/audio_client.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

std::vector<uint8_t> Bytes(const WAVEFORMATEX& wave) {
    std::vector<uint8_t> bytes(sizeof(wave));
    std::memcpy(bytes.data(), &wave, sizeof(wave));
    return bytes;
}

TEST(Offers, AnyWaveFormatAsItStands) {
    cablekit::Cable cable;
    ASSERT_EQ(cable.Start(), STATUS_SUCCESS);
    const auto capture = cvhost::FindEndpoint(cable.Device(), AcxCircuitTypeCapture);
    ASSERT_TRUE(capture);
    const uint64_t idleObjects = cable.Ledger().LiveObjects;

    const WAVEFORMATEX floatMono{WAVE_FORMAT_IEEE_FLOAT, 1, 24000, 96000, 4, 32, 0};
    const WAVEFORMATEX cdQuality{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    cvhost::ClientOptions options;
    options.WaveFormat = Bytes(floatMono);
    std::unique_ptr<cvhost::AudioClient> client;
    ASSERT_EQ(cvhost::AudioClient::Open(*capture, options, &client), STATUS_SUCCESS);
    EXPECT_EQ(client->Format(), (cvhost::ClientFormat{24000, 1, cvhost::SampleKind::Float32}));
    EXPECT_EQ(client->Start(), STATUS_SUCCESS);
    EXPECT_EQ(client->FramesPerPacket(), 240u) << "one 10 ms period at 24000 Hz";
    client->Close();

    options.WaveFormat = Bytes(cdQuality);
    EXPECT_EQ(cvhost::AudioClient::Open(*capture, options, &client), STATUS_NO_MATCH);
    EXPECT_EQ(client, nullptr);
    options.WaveFormat = Bytes(floatMono);
    options.Mode.reset();
    EXPECT_EQ(cvhost::AudioClient::Open(*capture, options, &client), STATUS_NOT_SUPPORTED) << "no mode";
    EXPECT_EQ(cable.Ledger().LiveObjects, idleObjects);
}

} // namespace
