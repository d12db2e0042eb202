// Driver entry, unload and the device's lifecycle.
#pragma once

// The platform's headers, in the order its kit wants them.
#include <ntddk.h>
#include <wdf.h>
#include <acx.h>

extern "C" DRIVER_INITIALIZE DriverEntry;
EVT_WDF_DRIVER_UNLOAD DriverUnloadCallback;
EVT_WDF_DRIVER_DEVICE_ADD DeviceAddCallback;
NTSTATUS InitDeviceContext(WDFDEVICE Device);
EVT_WDF_DEVICE_PREPARE_HARDWARE DevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE DeviceReleaseHardware;
// PASSIVE_LEVEL; takes ControlMutex.
VOID DeviceShutdown(WDFDEVICE Device);
NTSTATUS RemoveCircuits(WDFDEVICE Device);
