/*
 * Opens, allocates packets for and prepares a client from a ClientPlan, stopping at the first
 * failing status and reporting it as a test failure.
 */
#include "client_plan.h"

#include <gtest/gtest.h>

namespace cabletest {

std::unique_ptr<cvhost::AudioClient> OpenPrepared(const cvhost::Endpoint& endpoint, const ClientPlan& plan,
                                                  std::optional<GUID> mode) {
    cvhost::ClientOptions options;
    options.Format = plan.Format;
    options.Offer = plan.Offer;
    options.Mode = mode;
    options.PacketCount = plan.PacketCount;
    // Multiplying first keeps fractions of a millisecond. At 48000 Hz and 75 tenths, 48000 * 75 /
    // 10000 = 360 frames, times the block align. At 44100 Hz the same length gives 330, with the
    // remainder truncated.
    options.PacketBytes = plan.Format.SampleRate * plan.PacketTenthsMs / 10000 * plan.Format.BlockAlign();
    std::unique_ptr<cvhost::AudioClient> client;
    NTSTATUS status = cvhost::AudioClient::Open(endpoint, options, &client);
    if (NT_SUCCESS(status)) {
        status = client->AllocatePackets();
    }
    if (NT_SUCCESS(status)) {
        status = client->Prepare();
    }
    if (!NT_SUCCESS(status)) {
        ADD_FAILURE() << "opening " << cvhost::Describe(plan.Format) << " failed with 0x" << std::hex
                      << static_cast<uint32_t>(status);
        return nullptr;
    }
    return client;
}

} // namespace cabletest
