// Packet memory: the buffers that a packet-based stream shares with the driver.
//
// On the platform a packet buffer is device-shared memory with no lock between its two users: the
// driver fills capture packet n + 1 (or plays render packet n) while the audio engine reads packet
// n (or writes packet n + 1), and an engine that falls a whole packet behind reads memory that the
// driver is already overwriting. Nothing in the driver's contract prevents that; the engine finds
// out afterwards from the driver's packet clock. This file is the one place where the simulated
// audio engine touches packet memory, so that this contract is modelled once:
//   - every engine read or write of packet memory goes through these routines;
//   - after reading a capture packet, the client re-checks the driver's packet clock and counts a
//     copy that the driver may have overwritten meanwhile as a torn read (audio_client.cpp).
// Races on any other memory are bugs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cvhost {

// Copies out of packet memory that the driver may be writing at the same moment.
void ReadPacketMemory(uint8_t* destination, const uint8_t* packet, size_t bytes);
// Copies into packet memory that the driver may be reading at the same moment.
void WritePacketMemory(uint8_t* packet, const uint8_t* source, size_t bytes);
// Fills packet memory with one byte value.
void FillPacketMemory(uint8_t* packet, uint8_t value, size_t bytes);

} // namespace cvhost
