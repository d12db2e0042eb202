// The two cable builds as a user names them ("A", "B"), the module files built for them, and the
// identity a loaded module really has (read from the module itself, never assumed from its name).
#pragma once

#include "audiostack/cable_driver.h"
#include "builds/build_identity.h"

#include <string>
#include <vector>

namespace cvhost {

// "A" -> CorvaneLineA's module file; empty for a name that is no cable.
std::string CableModulePath(const std::string& cable);
// "A", "B" or "all"/"both" -> the cables in order; empty for anything else.
std::vector<std::string> CableNames(const std::string& selection);

// The build identity of a loaded and created driver, matched by the pool tag its WdfDriverCreate
// registered; null when the module is none of ours.
const CV_BUILD_IDENTITY* IdentityOf(const CableDriver& driver);

} // namespace cvhost
