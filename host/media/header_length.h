// The length a WAVE or AIFF file's header declares, read from the header itself. libsndfile quietly
// shortens a file's length to the data that is there, so a file cut short would otherwise pass for
// a complete one; comparing the two tells how much is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace cvmedia {

// The frames the header of the WAVE (RIFF or RIFX) or AIFF/AIFC file at `path` declares. Nothing
// when the file is of another kind, cannot be read, or its header gives no length: the sizes a
// streaming writer leaves when it cannot go back (0, or all ones) declare none.
std::optional<uint64_t> HeaderDeclaredFrames(const std::string& path);

} // namespace cvmedia
