#include "route.h"

#include "exit_codes.h"

#include <cstdio>

namespace corvane {

int RunRoute(const RouteOptions&) {
    std::fprintf(stderr, "corvane route: not built yet\n");
    return ExitUsage;
}

} // namespace corvane
