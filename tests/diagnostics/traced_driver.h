// The static driver library with only its tracing brought up: the kernel library bound as the
// loader stub binds it, then WPP_INIT_TRACING, so that the diagnostics can be tested without the rest
// of the driver. A session with the decoder's classifier collects what the driver sends.
#pragma once

#include "diagnostics/cv_diagnostics.h"
#include "diagnostics/trace_shapes.h"

#include "trace_report.h"
#include "cvsim/system.h"
#include "cvsim/trace.h"

#include <gtest/gtest.h>

#include <vector>

class TracedDriverTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Enables the driver's provider in the test's session.
    void EnableTracing(ULONG flags, UCHAR level);
    void DisableTracing();
    // The session's events so far, decoded; each must decode cleanly.
    std::vector<cvreport::TraceRecord> DecodedEvents();

    cvsim::System system_;
    cvsim::ModuleHandle module_ = nullptr;
    cvsim::trace::Session session_{cvreport::CatalogueClassifier()};
};

// The control block as the driver sees it.
TRACEHANDLE DriverLogger();
ULONG DriverFlags();
UCHAR DriverLevel();
// The control GUID the driver's trace configuration (builds/CorvaneLine<X>_trace.h) defines.
const GUID& DriverTraceControlGuid();
