// The framework timer routines. Scheduling lives in clock.cpp.
#include "core_internal.h"

namespace cvsim {
namespace wdf {

NTSTATUS WdfTimerCreate(PCV_DRIVER_GLOBALS globals, PWDF_TIMER_CONFIG config,
                        PWDF_OBJECT_ATTRIBUTES attributes, WDFTIMER* timer) {
    static constexpr const char* call = "WdfTimerCreate";
    CheckModule(globals, call);
    if (CurrentIrql() > DISPATCH_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "IRQL %u", CurrentIrql());
    }
    if (config == nullptr || config->Size != sizeof(WDF_TIMER_CONFIG) || config->EvtTimerFunc == nullptr ||
        timer == nullptr) {
        VerifierViolation(rules::InvalidParameter, call, "config %p, timer %p", static_cast<void*>(config),
                          static_cast<void*>(timer));
        return STATUS_INVALID_PARAMETER;
    }
    if (attributes == nullptr || attributes->ParentObject == nullptr) {
        VerifierViolation(rules::InvalidParameter, call, "a timer needs a parent object");
        return STATUS_INVALID_PARAMETER;
    }
    CheckObject(attributes->ParentObject, call);
    NTSTATUS status;
    if (ShouldFail(call, &status)) {
        return status;
    }
    auto payload = std::make_unique<TimerPayload>();
    TimerPayload* timerPayload = payload.get();
    payload->Config = *config;
    const bool passive = attributes->ExecutionLevel == WdfExecutionLevelPassive ||
                         (attributes->ExecutionLevel != WdfExecutionLevelDispatch &&
                          IsPassiveLevelObject(attributes->ParentObject));
    payload->CallbackIrql = passive ? PASSIVE_LEVEL : DISPATCH_LEVEL;
    WDFOBJECT handle = CreateObject(
        ObjectCreateParams{globals, ObjectKind::Timer, attributes, nullptr, std::move(payload), call});
    timerPayload->Handle = static_cast<WDFTIMER>(handle);
    RegisterTimer(timerPayload);
    *timer = static_cast<WDFTIMER>(handle);
    return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(PCV_DRIVER_GLOBALS globals, WDFTIMER timer, LONGLONG dueTime) {
    static constexpr const char* call = "WdfTimerStart";
    CheckModule(globals, call);
    auto* payload = PayloadAs<TimerPayload>(timer, ObjectKind::Timer, call);
    if (payload == nullptr) {
        return FALSE;
    }
    if (dueTime > 0 && payload->Config.UseHighResolutionTimer) {
        VerifierViolation(rules::AbsoluteDueTime, call, "due time %lld", static_cast<long long>(dueTime));
        return FALSE;
    }
    return StartTimer(payload, dueTime);
}

BOOLEAN WdfTimerStop(PCV_DRIVER_GLOBALS globals, WDFTIMER timer, BOOLEAN wait) {
    static constexpr const char* call = "WdfTimerStop";
    CheckModule(globals, call);
    auto* payload = PayloadAs<TimerPayload>(timer, ObjectKind::Timer, call);
    if (payload == nullptr) {
        return FALSE;
    }
    if (wait) {
        if (InOwnCallback(timer)) {
            VerifierViolation(rules::TimerStopFromCallback, call, "timer %p", static_cast<void*>(timer));
            return StopTimer(payload, false, call);
        }
        if (CurrentIrql() > PASSIVE_LEVEL) {
            VerifierViolation(rules::TimerStopAbovePassive, call, "IRQL %u", CurrentIrql());
            return StopTimer(payload, false, call);
        }
    }
    return StopTimer(payload, wait != FALSE, call, /*reportRearm=*/true);
}

WDFOBJECT WdfTimerGetParentObject(PCV_DRIVER_GLOBALS globals, WDFTIMER timer) {
    static constexpr const char* call = "WdfTimerGetParentObject";
    CheckModule(globals, call);
    CheckObject(timer, ObjectKind::Timer, call);
    return ParentOf(timer, call);
}

} // namespace wdf
} // namespace cvsim
