// Opening audio-stack clients on the cable for a test: format, packet count and packet length.
#pragma once

#include "audiostack/audio_client.h"

#include <memory>

namespace cabletest {

struct ClientPlan {
    cvhost::ClientFormat Format;
    uint32_t PacketCount = 2;
    // Packet length in tenths of a millisecond (10 = 1 ms, 75 = 7.5 ms); the driver rounds a
    // one-packet stream up to whole pages.
    uint32_t PacketTenthsMs = 100;
    cvhost::OfferStyle Offer = cvhost::OfferStyle::Extensible;
};

// Opens, allocates and prepares; null (with a test failure) when the driver refuses.
std::unique_ptr<cvhost::AudioClient>
OpenPrepared(const cvhost::Endpoint& endpoint, const ClientPlan& plan,
             std::optional<GUID> mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT);

} // namespace cabletest
