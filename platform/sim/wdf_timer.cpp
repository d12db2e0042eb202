// The framework timer routines. Scheduling lives in clock.cpp. What each check stands for, and
// where the framework does the same, is in docs/framework-behaviour.md.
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
    // Only the timer's own attributes make its callback passive: the framework does not look at
    // the parent's level for a timer.
    const bool passive = attributes->ExecutionLevel == WdfExecutionLevelPassive;
    // The framework's refusals, with its statuses.
    if (config->UseHighResolutionTimer && config->TolerableDelay > 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (config->Period > 0 && passive) {
        return STATUS_NOT_SUPPORTED;
    }
    if (config->Period > 0) {
        // The scheduler fires each start once; a periodic timer would silently lose its period.
        VerifierViolation(rules::InvalidParameter, call, "periodic timers (period %lu ms) are not simulated",
                          static_cast<unsigned long>(config->Period));
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status;
    if (ShouldFail(call, &status)) {
        return status;
    }
    auto payload = std::make_unique<TimerPayload>();
    TimerPayload* timerPayload = payload.get();
    payload->Config = *config;
    payload->CallbackIrql = passive ? PASSIVE_LEVEL : DISPATCH_LEVEL;
    // A timer's delete waits for its callback, so the framework disposes every timer at
    // PASSIVE_LEVEL, whatever its callbacks' level.
    ObjectCreateParams params{globals, ObjectKind::Timer, attributes, nullptr, std::move(payload), call};
    params.PassiveDispose = true;
    WDFOBJECT handle = CreateObject(std::move(params));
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
    if (CurrentIrql() > DISPATCH_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "IRQL %u", CurrentIrql());
    }
    if (dueTime > 0 && payload->Config.UseHighResolutionTimer) {
        VerifierViolation(rules::AbsoluteDueTime, call, "due time %lld", static_cast<long long>(dueTime));
        return FALSE;
    }
    return StartTimer(payload, dueTime, call);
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
    if (!wait && CurrentIrql() > DISPATCH_LEVEL) {
        VerifierViolation(rules::IrqlTooHigh, call, "IRQL %u", CurrentIrql());
    }
    return StopTimer(payload, wait != FALSE, call);
}

WDFOBJECT WdfTimerGetParentObject(PCV_DRIVER_GLOBALS globals, WDFTIMER timer) {
    static constexpr const char* call = "WdfTimerGetParentObject";
    CheckModule(globals, call);
    CheckObject(timer, ObjectKind::Timer, call);
    return ParentOf(timer, call);
}

} // namespace wdf
} // namespace cvsim
