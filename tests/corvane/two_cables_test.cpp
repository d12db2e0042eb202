// Both cables loaded at once, each known by the identity its own module reports: what is played
// into one cable is heard on its capture endpoint and never on the other's.
#include "audiostack/audio_engine.h"
#include "audiostack/cable_builds.h"
#include "audiostack/endpoints.h"
#include "reference.h"

#include "client_setup.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using cvhost::ClientFormat;
using cvhost::SampleKind;

// One format for all three clients and for the test signal, so the played and recorded bytes share
// a frame size.
const ClientFormat Format = {48000, 2, SampleKind::Pcm16};

// Callers assert that the returned client is non-null before they use it.
std::unique_ptr<cvhost::AudioClient> OpenRunning(const cvhost::Endpoint& endpoint) {
    cvhost::ClientOptions options;
    options.Format = Format;
    return corvanetest::OpenPrepared(endpoint, options);
}

TEST(TwoCables, AudioPlayedIntoOneIsNeverHeardOnTheOther) {
    cvsim::System system;
    std::unique_ptr<cvhost::CableDriver> cables[2];
    // Both modules are loaded into one simulated system; the identity each module reports tells A
    // from B, independent of the order in which they were loaded.
    for (int i = 0; i < 2; ++i) {
        const std::string name = i == 0 ? "A" : "B";
        ASSERT_EQ(cvhost::CableDriver::LoadFile(system, cvhost::CableModulePath(name), {}, &cables[i]),
                  STATUS_SUCCESS);
        ASSERT_EQ(cables[i]->Start(), STATUS_SUCCESS);
        const CV_BUILD_IDENTITY* identity = cvhost::IdentityOf(*cables[i]);
        ASSERT_NE(identity, nullptr);
        EXPECT_STREQ(identity->BuildName, i == 0 ? "CorvaneLineA" : "CorvaneLineB");
    }
    // Each cable is played into in turn, with new clients every pass, so each cable serves once as
    // the source and once as the silent one.
    for (int played = 0; played < 2; ++played) {
        SCOPED_TRACE(played == 0 ? "played into A" : "played into B");
        auto render = OpenRunning(*cvhost::FindEndpoint(cables[played]->Device(), AcxCircuitTypeRender));
        auto heard = OpenRunning(*cvhost::FindEndpoint(cables[played]->Device(), AcxCircuitTypeCapture));
        auto other = OpenRunning(*cvhost::FindEndpoint(cables[1 - played]->Device(), AcxCircuitTypeCapture));
        ASSERT_TRUE(render && heard && other);
        // 9600 frames of test signal, 0.2 seconds at 48000 Hz.
        render->SetSource(cvhost::BufferSource(cabletest::TestSignal(Format, 9600, 4)));
        cvhost::AudioEngine engine;
        // All three clients share one engine and are running before it advances.
        for (cvhost::AudioClient* client : {heard.get(), other.get(), render.get()}) {
            engine.Add(client);
            ASSERT_EQ(client->Run(), STATUS_SUCCESS);
        }
        engine.RunFor(300);
        // Clients are removed from the engine and closed before their recordings are read.
        for (cvhost::AudioClient* client : {heard.get(), other.get(), render.get()}) {
            engine.Remove(client);
            client->Close();
        }
        const std::vector<uint8_t> heardAudio = heard->Recorded();
        const std::vector<uint8_t> otherAudio = other->Recorded();
        const auto nonZero = [](const std::vector<uint8_t>& audio) {
            return std::count_if(audio.begin(), audio.end(), [](uint8_t b) { return b != 0; });
        };
        // Both recorded the whole time; only the cable that was played into carries sound.
        EXPECT_GE(otherAudio.size(), 9600u * Format.BlockAlign());
        EXPECT_GT(nonZero(heardAudio), 9000);
        // Not a single nonzero byte may reach the other cable's capture.
        EXPECT_EQ(nonZero(otherAudio), 0);
    }
}

} // namespace
