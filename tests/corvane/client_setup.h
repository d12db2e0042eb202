// Opening an audio-stack client on a cable endpoint for a test: open, allocate and prepare, each
// expected to succeed.
#pragma once

#include "audiostack/audio_client.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvanetest {

inline std::unique_ptr<cvhost::AudioClient> OpenPrepared(const cvhost::Endpoint& endpoint,
                                                         const cvhost::ClientOptions& options) {
    std::unique_ptr<cvhost::AudioClient> client;
    EXPECT_EQ(cvhost::AudioClient::Open(endpoint, options, &client), STATUS_SUCCESS);
    if (client) {
        EXPECT_EQ(client->AllocatePackets(), STATUS_SUCCESS);
        EXPECT_EQ(client->Prepare(), STATUS_SUCCESS);
    }
    return client;
}

} // namespace corvanetest
