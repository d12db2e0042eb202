// Turns declaration_facts.h into lines of the compiler's assembly output, one per fact:
//     # CVFACT <kind> <name> <values...>
// Compiled for the platform's target (x86_64-w64-mingw32) once against our platform/include and
// once against the independent headers (CV_FACTS_FROM_KIT), never run. Numbers are printed by the
// compiler as immediates; a type is printed as the mangled name of a tag instantiated with it, so
// two types compare equal exactly when the compiler sees the same type after every typedef.
#if defined(CV_FACTS_FROM_KIT)
#include <ntddk.h>
#if defined(CV_FACTS_FRAMEWORK)
#include <wdf.h>
#endif
#include <ksmedia.h>
// The kit spells every GUID constant as STATIC_<name>, the eleven numbers of its value.
#define CV_GUID_VALUE(Name)                                                                                  \
    GUID {                                                                                                   \
        STATIC_##Name                                                                                        \
    }
#else
#include <ntddk.h>
#include <wdf.h>
#include <ksmedia.h>
#define CV_GUID_VALUE(Name) Name
#endif

#include "declaration_facts.h"

template <typename T> struct CvTypeTag { static char Tag; };
template <typename T> char CvTypeTag<T>::Tag;

#define CV_EMIT(text, ...) asm volatile("\n# CVFACT " text ::__VA_ARGS__)

#define CV_FACT_TYPE(T) CV_EMIT("type " #T " %c0", "i"(&CvTypeTag<T>::Tag));
#define CV_FACT_SIZE(T) CV_EMIT("size " #T " %c0 %c1", "i"(sizeof(T)), "i"(alignof(T)));
#define CV_FACT_SIZE_AT_LEAST(T) CV_EMIT("size_at_least " #T " %c0 %c1", "i"(sizeof(T)), "i"(alignof(T)));
#define CV_FACT_FIELD(T, F)                                                                                  \
    CV_EMIT("field " #T "." #F " %c0 %c1 %c2", "i"(__builtin_offsetof(T, F)), "i"(sizeof(((T*)nullptr)->F)), \
            "i"(&CvTypeTag<decltype(((T*)nullptr)->F)>::Tag));
#define CV_FACT_VALUE(N) CV_EMIT("value " #N " %c0", "i"((long long)(N)));
#define CV_FACT_GUID(N)                                                                                      \
    {                                                                                                        \
        constexpr GUID value = CV_GUID_VALUE(N);                                                             \
        CV_EMIT("guid " #N " %c0 %c1 %c2 %c3", "i"((unsigned long long)value.Data1), "i"(value.Data2),       \
                "i"(value.Data3),                                                                            \
                "i"((unsigned long long)value.Data4[0] << 56 | (unsigned long long)value.Data4[1] << 48 |    \
                    (unsigned long long)value.Data4[2] << 40 | (unsigned long long)value.Data4[3] << 32 |    \
                    (unsigned long long)value.Data4[4] << 24 | (unsigned long long)value.Data4[5] << 16 |    \
                    (unsigned long long)value.Data4[6] << 8 | (unsigned long long)value.Data4[7]));          \
    }
#define CV_FACT_ROUTINE(N) CV_EMIT("routine " #N " %c0", "i"(&CvTypeTag<decltype(&N)>::Tag));

extern "C" void CvEmitKernelFacts() {
    CV_KERNEL_FACTS(CV_FACT_TYPE, CV_FACT_SIZE, CV_FACT_SIZE_AT_LEAST, CV_FACT_FIELD, CV_FACT_VALUE,
                    CV_FACT_GUID, CV_FACT_ROUTINE)
}

#if !defined(CV_FACTS_FROM_KIT) || defined(CV_FACTS_FRAMEWORK)
extern "C" void CvEmitFrameworkFacts() {
    CV_FRAMEWORK_FACTS(CV_FACT_TYPE, CV_FACT_SIZE, CV_FACT_SIZE_AT_LEAST, CV_FACT_FIELD, CV_FACT_VALUE,
                       CV_FACT_GUID, CV_FACT_ROUTINE)
}
#endif
