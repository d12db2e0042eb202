/*
 * Turns the cable names a user types into module paths and cable lists, and identifies a loaded
 * driver by matching the pool tag the simulated system reports for its module against the
 * CvBuildIdentities table.
 */
#include "audiostack/cable_builds.h"

namespace cvhost {

std::string CableModulePath(const std::string& cable) {
    if (cable == "A") {
        return CV_DRIVER_MODULE_A;
    }
    if (cable == "B") {
        return CV_DRIVER_MODULE_B;
    }
    return {};
}

std::vector<std::string> CableNames(const std::string& selection) {
    if (selection == "A" || selection == "B") {
        return {selection};
    }
    if (selection == "all" || selection == "both") {
        return {"A", "B"};
    }
    return {};
}

const CV_BUILD_IDENTITY* IdentityOf(const CableDriver& driver) {
    if (!driver.Loaded()) {
        return nullptr;
    }
    const ULONG tag = driver.System().DriverPoolTag(driver.Module());
    // The first identity whose tag matches wins; a module whose tag matches none of them yields
    // null.
    for (const CV_BUILD_IDENTITY& identity : CvBuildIdentities) {
        if (identity.DriverPoolTag == tag) {
            return &identity;
        }
    }
    return nullptr;
}

} // namespace cvhost
