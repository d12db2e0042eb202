// Kernel and HAL services used by the driver: base types, status codes, IRQL, spin locks,
// kernel mutex, notification events, interlocked operations, tagged pool, MDLs, counted
// strings and the performance counter.
//
// Written for this project. Every kernel routine is reached through the import table that the
// loader stub binds (see cv_platform_binding.h), so the simulation always knows which loaded
// driver is calling.
#pragma once

// Only what the platform's kernel headers also provide comes from the compiler's headers: size_t
// and offsetof, and va_list. The fixed-width names of <stdint.h> are not among them, so the
// integer types below are spelled with the compiler's own type macros, which keep them the same
// types as the fixed-width names system-side code uses.
#include <stddef.h>
#include <stdarg.h>

#ifdef __cplusplus
#define CV_EXTERN_C extern "C"
#else
#define CV_EXTERN_C extern
#endif

// ---- What the compiler provides, under the platform's names ----
// Driver code never names a compiler builtin, attribute or extension; it uses the names below,
// which the platform's own headers also provide. Each has one spelling for the platform's
// compiler (and clang in its Microsoft mode, which defines _MSC_VER) and one for GCC and clang on
// Linux, where the simulation runs the driver.
#if defined(_MSC_VER)
#define FORCEINLINE __forceinline
#define DECLSPEC_ALIGN(x) __declspec(align(x))
CV_EXTERN_C void* __cdecl memcpy(void* Destination, const void* Source, size_t Length);
CV_EXTERN_C void* __cdecl memset(void* Destination, int Fill, size_t Length);
CV_EXTERN_C int __cdecl memcmp(const void* A, const void* B, size_t Length); // the kernel exports all three
#define CV_COPY_MEMORY memcpy
#define CV_FILL_MEMORY memset
#define CV_COMPARE_MEMORY memcmp
#else
#define FORCEINLINE static inline __attribute__((always_inline))
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x)))
#define CV_COPY_MEMORY __builtin_memcpy
#define CV_FILL_MEMORY __builtin_memset
#define CV_COMPARE_MEMORY __builtin_memcmp
#endif

#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define _IRQL_requires_max_(irql)
#define _IRQL_requires_(irql)
#define _Use_decl_annotations_

typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef __UINT8_TYPE__ UCHAR;
typedef __UINT8_TYPE__* PUCHAR;
typedef __UINT8_TYPE__ BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef char CHAR; // the platform's CHAR is plain char, not a fixed-width type
typedef CHAR* PCHAR;
typedef const char* PCSTR;
typedef char* PSTR;
typedef __UINT16_TYPE__ USHORT;
typedef __UINT16_TYPE__ WORD;
// WCHAR is a UTF-16 code unit. On the platform that is wchar_t, and driver code writes wide
// literals as the platform does (L"..."). The driver's Linux build is compiled with
// -fshort-wchar, so its wchar_t is the same 16-bit type and the same source means the same bytes.
// The system side on Linux (simulation, host, tests) cannot follow: libstdc++ and every library
// it links are built for a 32-bit wchar_t, so there WCHAR is char16_t. The two spellings have the
// same size, alignment and representation, so every record and every import-table call that
// passes between driver and system has one layout on both sides. They are different C++ types,
// so nothing with C++ linkage and a WCHAR in its signature may cross between the two: such a
// call fails to link, it never misbehaves.
// CV_WCHAR_IS_CHAR16 tells code that must write a wide literal (L"..." or u"...") which one it is;
// the platform's headers never define it, so there the platform's L"..." is chosen.
#if defined(_WIN32) || __WCHAR_MAX__ == 0xFFFF
typedef wchar_t WCHAR;
#else
typedef char16_t WCHAR;
#define CV_WCHAR_IS_CHAR16 1
#endif
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef __INT16_TYPE__ SHORT;
// LONG and ULONG are 32 bits everywhere. The platform spells them long and unsigned long (its
// long is 32 bits); on Linux long is 64 bits, so there they are the fixed-width 32-bit types.
// Driver code never uses the C type long itself, and prints nothing, so no format depends on
// which spelling is in force.
#if defined(_WIN32)
typedef unsigned long ULONG;
typedef long LONG;
#else
typedef __UINT32_TYPE__ ULONG;
typedef __INT32_TYPE__ LONG;
#endif
typedef ULONG* PULONG;
typedef ULONG DWORD;
typedef LONG* PLONG;
typedef __INT64_TYPE__ LONGLONG;
typedef __INT64_TYPE__* PLONGLONG;
typedef __UINT64_TYPE__ ULONGLONG;
typedef __UINT64_TYPE__* PULONGLONG;
typedef __UINT64_TYPE__ ULONG64;
typedef __UINT64_TYPE__* PULONG64;
typedef __INT64_TYPE__ LONG64;
typedef __UINTPTR_TYPE__ ULONG_PTR;
typedef __INTPTR_TYPE__ LONG_PTR;
typedef size_t SIZE_T;
typedef LONG NTSTATUS;
typedef LONG KPRIORITY;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef ULONG64 POOL_FLAGS;
typedef ULONG64 TRACEHANDLE;

#define TRUE 1
#define FALSE 0

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

// Returns int, as the platform's C++ form does.
FORCEINLINE int IsEqualGUID(const GUID& A, const GUID& B) {
    return CV_COMPARE_MEMORY(&A, &B, sizeof(GUID)) == 0;
}

#define DEFINE_GUIDSTRUCT_VALUE(l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                   \
    GUID {                                                                                                   \
        (ULONG)(l), (USHORT)(w1), (USHORT)(w2), {                                                            \
            (UCHAR)(b1), (UCHAR)(b2), (UCHAR)(b3), (UCHAR)(b4), (UCHAR)(b5), (UCHAR)(b6), (UCHAR)(b7),       \
                (UCHAR)(b8)                                                                                  \
        }                                                                                                    \
    }

// ---- NTSTATUS ----
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_DATA_OVERRUN ((NTSTATUS)0xC000003CL)
#define STATUS_DATA_LATE_ERROR ((NTSTATUS)0xC000003DL)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_NO_MATCH ((NTSTATUS)0xC0000272L)

// ---- IRQL ----
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

// ---- Synchronisation objects. The storage is opaque to the driver; the simulation keeps its
// own state behind it. ----
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

// Extended processor state (AVX registers), which kernel code must save before it touches it and
// restore afterwards. The record is the caller's (on its stack); its contents are the system's.
#define XSTATE_MASK_AVX (1ULL << 2)
typedef struct _XSTATE_SAVE {
    ULONG_PTR Opaque[8];
} XSTATE_SAVE, *PXSTATE_SAVE;

// Processor features that ExIsProcessorFeaturePresent answers for (the platform's numbers). The
// vector ones are reported only where the system also saves the registers they use.
#define PF_XSAVE_ENABLED 17
#define PF_SSE4_1_INSTRUCTIONS_AVAILABLE 37
#define PF_AVX_INSTRUCTIONS_AVAILABLE 39
#define PF_AVX2_INSTRUCTIONS_AVAILABLE 40

// The dispatcher header is three pointers wide on x64, as the platform's, and the kernel mutex
// adds the platform's owner list entry, owner and flags; the simulation keeps its own state in
// the same bytes.
typedef struct _DISPATCHER_HEADER_STORAGE {
    ULONG_PTR Opaque[3];
} DISPATCHER_HEADER_STORAGE;

typedef struct _KMUTANT {
    DISPATCHER_HEADER_STORAGE Header;
    ULONG_PTR MutantOpaque[4];
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KEVENT {
    DISPATCHER_HEADER_STORAGE Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0 } KWAIT_REASON;
// The processor mode is a CCHAR on the platform; the enumeration names its values.
typedef CHAR CCHAR;
typedef CCHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode = 0, UserMode = 1, MaximumMode = 2 } MODE;

// ---- Pool ----
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL

// ---- Counted strings ----
typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes, without a terminator
    USHORT MaximumLength; // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

FORCEINLINE VOID RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source) {
    USHORT length = 0;
    if (Source != nullptr) {
        while (Source[length] != 0) {
            ++length;
        }
    }
    Destination->Length = (USHORT)(length * sizeof(WCHAR));
    Destination->MaximumLength = (USHORT)(Destination->Length + sizeof(WCHAR));
    Destination->Buffer = (PWSTR)Source;
}

#define RTL_CONSTANT_STRING(s)                                                                               \
    { sizeof(s) - sizeof((s)[0]), sizeof(s), (PWSTR)(s) }

#define RtlZeroMemory(Destination, Length) CV_FILL_MEMORY((Destination), 0, (Length))
#define RtlCopyMemory(Destination, Source, Length) CV_COPY_MEMORY((Destination), (Source), (Length))
#define RtlFillMemory(Destination, Length, Fill) CV_FILL_MEMORY((Destination), (Fill), (Length))
#define RtlEqualMemory(A, B, Length) (CV_COMPARE_MEMORY((A), (B), (Length)) == 0)

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)

// ---- Memory descriptor lists ----
struct _IRP;
typedef struct _IRP* PIRP;

struct _EPROCESS;
typedef struct _MDL {
    struct _MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    struct _EPROCESS* Process;
    PVOID MappedSystemVa;
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PUCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))

// ---- Driver object ----
// The platform's layout; the driver reads none of it, the loader fills Type, Size and
// DriverSection.
typedef SHORT CSHORT;
struct _DEVICE_OBJECT;
struct _DRIVER_EXTENSION;
struct _FAST_IO_DISPATCH;
struct _DRIVER_OBJECT;
typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef VOID DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
typedef VOID DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE;

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    struct _DEVICE_OBJECT* DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection; // owned by the loader
    struct _DRIVER_EXTENSION* DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    struct _FAST_IO_DISPATCH* FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

// ---- Interlocked operations, plain atomic reads and bit scans (compiler intrinsics on the
// platform; any compiler for the platform provides them) ----
#if defined(_WIN32)
CV_EXTERN_C long _InterlockedIncrement(long volatile* Addend);
CV_EXTERN_C long _InterlockedDecrement(long volatile* Addend);
CV_EXTERN_C long _InterlockedExchangeAdd(long volatile* Addend, long Value);
CV_EXTERN_C long _InterlockedCompareExchange(long volatile* Destination, long Exchange, long Comperand);
CV_EXTERN_C unsigned char _BitScanReverse(unsigned long* Index, unsigned long Mask);
#pragma intrinsic(_InterlockedIncrement, _InterlockedDecrement, _InterlockedExchangeAdd)
#pragma intrinsic(_InterlockedCompareExchange, _BitScanReverse)
#define InterlockedIncrement _InterlockedIncrement
#define InterlockedDecrement _InterlockedDecrement
#define InterlockedExchangeAdd _InterlockedExchangeAdd
#define InterlockedCompareExchange _InterlockedCompareExchange

// Aligned loads of these widths are single accesses on x64; volatile keeps each one a real load.
FORCEINLINE LONG ReadNoFence(LONG const volatile* Source) {
    return *Source;
}
FORCEINLINE ULONG ReadULongNoFence(ULONG const volatile* Source) {
    return *Source;
}
FORCEINLINE ULONG64 ReadULong64NoFence(ULONG64 const volatile* Source) {
    return *Source;
}
FORCEINLINE UCHAR ReadUCharNoFence(UCHAR const volatile* Source) {
    return *Source;
}
#else
FORCEINLINE LONG InterlockedIncrement(LONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
    __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comperand;
}
// Relaxed atomic loads: another thread may write the location at any time (the thread sanitizer
// checks that every such read is one of these).
FORCEINLINE LONG ReadNoFence(LONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE ULONG ReadULongNoFence(ULONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE ULONG64 ReadULong64NoFence(ULONG64 const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE UCHAR ReadUCharNoFence(UCHAR const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
// Index of the highest set bit of Mask; FALSE (and Index unset) when Mask is 0.
FORCEINLINE BOOLEAN _BitScanReverse(ULONG* Index, ULONG Mask) {
    if (Mask == 0) {
        return FALSE;
    }
    *Index = 31u - (ULONG)__builtin_clz(Mask);
    return TRUE;
}
#endif

#include "cv_platform_binding.h"

// ---- Kernel routines (bound through the module's kernel import table) ----
// KeSaveExtendedProcessorState (up to DISPATCH_LEVEL) saves the state Mask names for the calling
// thread; KeRestoreExtendedProcessorState restores the innermost save, on the same thread.
// ExIsProcessorFeaturePresent (any IRQL) says whether the processor has a PF_ feature.
#define CV_KERNEL_FUNCTION_LIST(X)                                                                           \
    X(KIRQL, KeGetCurrentIrql, (), ())                                                                       \
    X(VOID, KeInitializeSpinLock, (PKSPIN_LOCK SpinLock), (SpinLock))                                        \
    X(KIRQL, KeAcquireSpinLockRaiseToDpc, (PKSPIN_LOCK SpinLock), (SpinLock))                                \
    X(VOID, KeReleaseSpinLock, (PKSPIN_LOCK SpinLock, KIRQL NewIrql), (SpinLock, NewIrql))                   \
    X(VOID, KeInitializeMutex, (PRKMUTEX Mutex, ULONG Level), (Mutex, Level))                                \
    X(LONG, KeReleaseMutex, (PRKMUTEX Mutex, BOOLEAN Wait), (Mutex, Wait))                                   \
    X(VOID, KeInitializeEvent, (PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State), (Event, Type, State))       \
    X(VOID, KeClearEvent, (PRKEVENT Event), (Event))                                                         \
    X(LONG, KeSetEvent, (PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait), (Event, Increment, Wait))       \
    X(LONG, KeReadStateEvent, (PRKEVENT Event), (Event))                                                     \
    X(NTSTATUS, KeWaitForSingleObject,                                                                       \
      (PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,                   \
       PLARGE_INTEGER Timeout),                                                                              \
      (Object, WaitReason, WaitMode, Alertable, Timeout))                                                    \
    X(LARGE_INTEGER, KeQueryPerformanceCounter, (PLARGE_INTEGER PerformanceFrequency),                       \
      (PerformanceFrequency))                                                                                \
    X(PVOID, ExAllocatePool2, (POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag),                           \
      (Flags, NumberOfBytes, Tag))                                                                           \
    X(VOID, ExFreePoolWithTag, (PVOID P, ULONG Tag), (P, Tag))                                               \
    X(PMDL, IoAllocateMdl,                                                                                   \
      (PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp),          \
      (VirtualAddress, Length, SecondaryBuffer, ChargeQuota, Irp))                                           \
    X(VOID, MmBuildMdlForNonPagedPool, (PMDL MemoryDescriptorList), (MemoryDescriptorList))                  \
    X(VOID, IoFreeMdl, (PMDL Mdl), (Mdl))                                                                    \
    CV_WPP_STANDIN_FUNCTION_LIST(X)                                                                          \
    X(NTSTATUS, WmiTraceMessageVa,                                                                           \
      (TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid, USHORT MessageNumber,              \
       va_list MessageArgList),                                                                              \
      (LoggerHandle, MessageFlags, MessageGuid, MessageNumber, MessageArgList))                              \
    X(VOID, RtlAssert, (PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message),              \
      (FailedAssertion, FileName, LineNumber, Message))                                                      \
    X(NTSTATUS, KeSaveExtendedProcessorState, (ULONG64 Mask, PXSTATE_SAVE XStateSave), (Mask, XStateSave))   \
    X(VOID, KeRestoreExtendedProcessorState, (PXSTATE_SAVE XStateSave), (XStateSave))                        \
    X(BOOLEAN, ExIsProcessorFeaturePresent, (ULONG ProcessorFeature), (ProcessorFeature))

CV_DECLARE_IMPORT_TABLE(CV_KERNEL_FUNCTIONS, CV_KERNEL_FUNCTION_LIST)
#define CV_PAGED_CODE_EXPRESSION "PAGED_CODE()"
CV_EXTERN_C const CV_KERNEL_FUNCTIONS* CvKernelFunctions CV_MODULE_LOCAL;
#ifndef CV_SYSTEM_SIDE
CV_KERNEL_FUNCTION_LIST(CV_DEFINE_FORWARDER_KERNEL)

// Message arguments are (pointer, SIZE_T byte length) pairs closed by a null pointer.
// The platform's routine takes the message number as a USHORT just before its variable
// arguments. Starting a va_list after a parameter that undergoes default argument promotion is
// undefined, so here the call keeps the platform's form (and its USHORT conversion check) and
// hands the number on as a ULONG to a routine whose variable arguments start after it.
FORCEINLINE ULONG CvWmiMessageNumber(USHORT MessageNumber) {
    return MessageNumber;
}
// The message GUID is a non-constant pointer, as the platform declares it.
static inline NTSTATUS CvWmiTraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPGUID MessageGuid,
                                         ULONG MessageNumber, ...) {
    va_list args;
    va_start(args, MessageNumber);
    NTSTATUS status = WmiTraceMessageVa(LoggerHandle, MessageFlags, MessageGuid, (USHORT)MessageNumber, args);
    va_end(args);
    return status;
}
#define WmiTraceMessage(LoggerHandle, MessageFlags, MessageGuid, MessageNumber, ...)                         \
    CvWmiTraceMessage((LoggerHandle), (MessageFlags), (MessageGuid), CvWmiMessageNumber(MessageNumber),      \
                      __VA_ARGS__)

// Pageable code must not run above APC_LEVEL. The check reports through the assertion routine,
// which tells it apart from other assertions by the expression text CV_PAGED_CODE_EXPRESSION.
#define PAGED_CODE()                                                                                         \
    do {                                                                                                     \
        if (KeGetCurrentIrql() > APC_LEVEL) {                                                                \
            RtlAssert((PVOID)CV_PAGED_CODE_EXPRESSION, (PVOID)__FILE__, __LINE__, (PSTR)0);                  \
        }                                                                                                    \
    } while (0)

// Checked builds (DBG=1) test their assertions and report a failed one through the assertion
// routine; free builds (DBG=0, or DBG not defined) compile them away and never evaluate the
// expression, so what ships carries none of their cost.
#if DBG
#define NT_ASSERT(Expression)                                                                                \
    ((Expression) ? (void)0 : RtlAssert((PVOID) #Expression, (PVOID)__FILE__, (ULONG)__LINE__, (PSTR)0))
#else
#define NT_ASSERT(Expression) ((VOID)0)
#endif
#endif // CV_SYSTEM_SIDE
