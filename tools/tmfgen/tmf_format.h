// Trace message format descriptions (the platform's .tmf files) for one build: one file per
// message GUID, so per trace unit, listing each event of the unit with its number, level, flag
// and typed values. The platform's trace formatter decodes the driver's events with them; the
// content comes from the same catalogue the driver compiles.
#pragma once

#include <cstdint>
#include <string>

namespace cvtmf {

// "0c7e5a3d-1b6f-4f0a-8e52-7319d42ba010.tmf": the name the platform's formatter looks for.
std::string FileName(int build, uint32_t unit);
// The whole file for one unit of one build.
std::string Describe(int build, uint32_t unit);

} // namespace cvtmf
