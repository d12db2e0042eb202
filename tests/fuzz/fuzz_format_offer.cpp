// Fuzz target: stream creation on either circuit with an offered data format made of arbitrary
// bytes. The first byte chooses how the rest is offered (a wave format behind a well-formed
// KSDATAFORMAT header, or the whole descriptor as it stands), the circuit and the mode. A wave
// format offer must be answered exactly as the format rules say; any offer must leave nothing
// behind once its stream is deleted and break no verifier rule (a violation aborts the process).
#include "builds/build_identity.h"

#include "offer_reference.h"

#include "audiostack/cable_driver.h"
#include "audiostack/endpoints.h"

#include <cvsim/acx.h>
#include <cvsim/system.h>

#include <ksmedia.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

extern "C" CV_MODULE_ENTRY CvModuleEntry; // CorvaneLineA, linked in

namespace {

// One system and cable for the whole run: building them for every input would cost a thousand
// times the offer itself. After each input the cable's ledger must be back where it started, so
// whatever one offer leaves behind is still reported with that offer.
struct Cable {
    cvsim::System System;
    std::unique_ptr<cvhost::CableDriver> Driver;
    std::optional<cvhost::Endpoint> Endpoints[2];
    cvsim::ModuleLedger Start;

    Cable() {
        if (cvhost::CableDriver::LoadEntry(System, &CvModuleEntry, {}, &Driver) != STATUS_SUCCESS ||
            Driver->Start() != STATUS_SUCCESS) {
            std::fprintf(stderr, "the cable did not start\n");
            std::abort();
        }
        Endpoints[0] = cvhost::FindEndpoint(Driver->Device(), AcxCircuitTypeRender);
        Endpoints[1] = cvhost::FindEndpoint(Driver->Device(), AcxCircuitTypeCapture);
        Start = Driver->Ledger();
    }

    void CheckNothingLeft() const {
        const cvsim::ModuleLedger now = Driver->Ledger();
        if (now.Pool.size() != Start.Pool.size() || now.Mdls != Start.Mdls ||
            now.LiveObjects != Start.LiveObjects) {
            std::fprintf(stderr, "the offer left %zd pool blocks, %zd MDLs and %zd objects behind\n",
                         static_cast<ptrdiff_t>(now.Pool.size() - Start.Pool.size()),
                         static_cast<ptrdiff_t>(now.Mdls - Start.Mdls),
                         static_cast<ptrdiff_t>(now.LiveObjects - Start.LiveObjects));
            std::abort();
        }
    }
};

// Never destroyed: at exit the simulation's per-thread state is gone before static objects go,
// so the cable could not be unloaded then. Every input already proved that it left nothing behind.
Cable& KeptCable() {
    static Cable* cable = new Cable;
    return *cable;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    Cable& cable = KeptCable();
    const uint8_t control = data[0];
    const std::span<const uint8_t> rest(data + 1, size - 1);
    const bool wholeDescriptor = (control & 1) != 0;
    const int circuit = (control >> 1) & 1;
    const GUID* modes[4] = {&AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &AUDIO_SIGNALPROCESSINGMODE_RAW,
                            &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, nullptr};
    const GUID* mode = modes[(control >> 2) & 3];

    const std::vector<uint8_t> descriptor =
        wholeDescriptor ? std::vector<uint8_t>(rest.begin(), rest.end()) : cvsim::acx::DescriptorFor(rest);
    const cvhost::Endpoint& endpoint = *cable.Endpoints[circuit];
    const cvsim::acx::CreateStreamResult result =
        cvsim::acx::CreateStream(endpoint.Circuit, endpoint.StreamingPin()->Handle, descriptor, mode);

    if (!wholeDescriptor) {
        const bool accepted =
            cablesim::ExpectedMatch(std::vector<uint8_t>(rest.begin(), rest.end())).has_value();
        NTSTATUS want = STATUS_SUCCESS;
        if (!accepted) {
            want = STATUS_NO_MATCH;
        } else if (mode == nullptr || (circuit == 0 && mode == &AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS)) {
            want = STATUS_NOT_SUPPORTED;
        }
        if (result.Status != want) {
            std::fprintf(stderr, "offer answered 0x%08X, the format rules say 0x%08X\n",
                         static_cast<unsigned>(result.Status), static_cast<unsigned>(want));
            std::abort();
        }
    }
    if (NT_SUCCESS(result.Status) && cvsim::acx::DeleteStream(result.Stream) != STATUS_SUCCESS) {
        std::abort();
    }
    cable.CheckNothingLeft();
    return 0;
}
