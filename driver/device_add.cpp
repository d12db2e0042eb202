// Device creation: the one device object with its zero-filled CV_ADAPTIVE_DEVICE record, the two
// locks and the engine timer. Nothing runs yet; the first stream that runs starts the timer.
#include "cv_driver.h"
#include "../Source/common/adaptive_acx/cv_engine.h"

// PASSIVE_LEVEL, called by the framework once for the device. Failures are returned unchanged;
// the framework deletes a half-made device itself.
NTSTATUS DeviceAddCallback(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);

    ACX_DEVICEINIT_CONFIG acxInitConfig;
    ACX_DEVICEINIT_CONFIG_INIT(&acxInitConfig);
    NTSTATUS status = AcxDeviceInitInitialize(DeviceInit, &acxInitConfig);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WDF_PNPPOWER_EVENT_CALLBACKS pnpCallbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpCallbacks);
    pnpCallbacks.EvtDevicePrepareHardware = DevicePrepareHardware;
    pnpCallbacks.EvtDeviceReleaseHardware = DeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpCallbacks);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CV_ADAPTIVE_DEVICE);
    WDFDEVICE device = nullptr;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ACX_DEVICE_CONFIG deviceConfig;
    ACX_DEVICE_CONFIG_INIT(&deviceConfig);
    status = AcxDeviceInitialize(device, &deviceConfig);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return InitDeviceContext(device);
}

// PASSIVE_LEVEL, from DeviceAddCallback before the device can see any other callback. A counter
// without a frequency would make every engine time computation divide by zero, so such a device
// is refused before any lock exists (DeviceShutdown then leaves it alone).
NTSTATUS InitDeviceContext(WDFDEVICE Device) {
    PCV_ADAPTIVE_DEVICE deviceContext = GetDeviceContext(Device);

    LARGE_INTEGER frequency;
    frequency.QuadPart = 0;
    (void)KeQueryPerformanceCounter(&frequency);
    if (frequency.QuadPart < 1) {
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    deviceContext->QpcFrequency = (ULONG64)frequency.QuadPart;

    KeInitializeSpinLock(&deviceContext->StateLock);
    KeInitializeMutex(&deviceContext->ControlMutex, 0);
    deviceContext->Initialized = 1;

    WDF_TIMER_CONFIG timerConfig;
    WDF_TIMER_CONFIG_INIT(&timerConfig, EngineTimerCallback);
    timerConfig.Period = 0;
    timerConfig.AutomaticSerialization = FALSE;
    timerConfig.TolerableDelay = 0;
    timerConfig.UseHighResolutionTimer = TRUE;

    WDF_OBJECT_ATTRIBUTES timerAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&timerAttributes);
    timerAttributes.ParentObject = Device;
    timerAttributes.ExecutionLevel = WdfExecutionLevelDispatch;

    WDFTIMER timer = nullptr;
    NTSTATUS status = WdfTimerCreate(&timerConfig, &timerAttributes, &timer);
    if (NT_SUCCESS(status)) {
        deviceContext->EngineTimer = timer;
    }
    return status;
}
