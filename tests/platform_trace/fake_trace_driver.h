// A minimal driver module for testing the system's trace support alone: it binds the kernel
// library as the loader stub does, registers a provider under its own control GUID with its own
// control block (through the calls the trace preprocessor stand-in makes for WPP_INIT_TRACING and
// WPP_CLEANUP), and sends whatever message a test asks for.
#pragma once

#include "cvsim/system.h"
#include "cvsim/trace.h"

#include <gtest/gtest.h>

struct FakeTraceDriver {
    GUID ControlGuid{};
    bool RegisterAtEntry = true;

    CV_WPP_CONTROL_BLOCK Control{};
    const CV_KERNEL_FUNCTIONS* Kernel = nullptr;
    PCV_DRIVER_GLOBALS Globals = nullptr;
    PDRIVER_OBJECT DriverObject = nullptr;
    cvsim::ModuleHandle Module = nullptr;

    // Loads the module into system (its entry registers the provider unless told not to).
    NTSTATUS Load(cvsim::System& system, const char* name);

    void StartTracing() { Kernel->CvWppRegisterProvider(Globals, DriverObject, &ControlGuid, &Control); }
    void StopTracing() { Kernel->CvWppUnregisterProvider(Globals, DriverObject); }

    // The control block as the driver reads it.
    TRACEHANDLE Logger() const { return __atomic_load_n(&Control.Logger, __ATOMIC_RELAXED); }
    ULONG Flags() const { return __atomic_load_n(&Control.Flags, __ATOMIC_RELAXED); }
    UCHAR Level() const { return __atomic_load_n(&Control.Level, __ATOMIC_RELAXED); }

    // The trace-message routine with (pointer, size_t length) items closed by a null pointer.
    NTSTATUS Send(TRACEHANDLE logger, ULONG messageFlags, LPCGUID messageGuid, USHORT number, ...);
};

inline constexpr ULONG AllMessageFlags =
    TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_SYSTEMINFO | TRACE_MESSAGE_TIMESTAMP;

inline constexpr GUID FakeControlGuid1{0xa1a1a1a1, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};
inline constexpr GUID FakeControlGuid2{0xb2b2b2b2, 0x2, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};
inline constexpr GUID FakeMessageGuid{0xc3c3c3c3, 0x3, 0x3, {3, 3, 3, 3, 3, 3, 3, 3}};
