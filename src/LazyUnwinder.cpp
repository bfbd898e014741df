// The stack unwinder, loaded when the first exception is thrown.
//
// libLonekeep.so carries its own copy of the C++ runtime, but not of the
// unwinder: a process must have exactly one, or an exception thrown under
// one and caught under the other aborts. Linking libgcc_s, the system's
// unwinder, would load it into every process, and that alone costs a C
// secondary instance about a seventh of its run time, although most
// processes never throw. So the unwinder entry points that the C++ runtime
// and the compiled code of this library call are defined here, hidden, and
// forward to libgcc_s, opened at the first call. A C++ program has it loaded
// already (its C++ runtime needs it), and then the same unwinder serves the
// program and this library.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "DynamicSymbols.h"

// The unwinder's interface as its ABI fixes it. <unwind.h> is not included:
// it declares these functions with default visibility, so defining them
// below would export them and take over the unwinder of the whole process.
extern "C" {
struct _Unwind_Exception;
struct _Unwind_Context;
}
using UnwindReasonCode = int;
using UnwindPtr = std::uintptr_t;
using UnwindWord = std::uintptr_t;
constexpr UnwindReasonCode kFatalPhase1Error = 3;  // _URC_FATAL_PHASE1_ERROR

#define LK_HIDDEN __attribute__((visibility("hidden")))

namespace {

struct Unwinder {
    UnwindReasonCode (*raise_exception)(_Unwind_Exception*);
    void (*resume)(_Unwind_Exception*);
    UnwindReasonCode (*resume_or_rethrow)(_Unwind_Exception*);
    void (*delete_exception)(_Unwind_Exception*);
    UnwindPtr (*get_ip_info)(_Unwind_Context*, int*);
    void* (*get_language_specific_data)(_Unwind_Context*);
    UnwindPtr (*get_region_start)(_Unwind_Context*);
    UnwindPtr (*get_data_rel_base)(_Unwind_Context*);
    UnwindPtr (*get_text_rel_base)(_Unwind_Context*);
    void (*set_gr)(_Unwind_Context*, int, UnwindWord);
    void (*set_ip)(_Unwind_Context*, UnwindPtr);
};

// The handle is never closed: code of the unwinder may be on the stack of
// any thread until the process ends.
bool open_unwinder(Unwinder& unwinder) {
    using lk_dl::resolve;
    void* library = ::dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) library = ::dlopen("libgcc_s.so.1", RTLD_NOW);
    if (library == nullptr) return false;
    return resolve(library, "_Unwind_RaiseException", unwinder.raise_exception) &&
           resolve(library, "_Unwind_Resume", unwinder.resume) &&
           resolve(library, "_Unwind_Resume_or_Rethrow", unwinder.resume_or_rethrow) &&
           resolve(library, "_Unwind_DeleteException", unwinder.delete_exception) &&
           resolve(library, "_Unwind_GetIPInfo", unwinder.get_ip_info) &&
           resolve(library, "_Unwind_GetLanguageSpecificData", unwinder.get_language_specific_data) &&
           resolve(library, "_Unwind_GetRegionStart", unwinder.get_region_start) &&
           resolve(library, "_Unwind_GetDataRelBase", unwinder.get_data_rel_base) &&
           resolve(library, "_Unwind_GetTextRelBase", unwinder.get_text_rel_base) &&
           resolve(library, "_Unwind_SetGR", unwinder.set_gr) &&
           resolve(library, "_Unwind_SetIP", unwinder.set_ip);
}

// Null while the unwinder cannot be opened; tried again at the next throw,
// since a failure may have come from a passing shortage of memory.
const Unwinder* loaded_unwinder() {
    static std::atomic<const Unwinder*> loaded{nullptr};
    static std::mutex loading;
    static Unwinder unwinder;
    const Unwinder* current = loaded.load(std::memory_order_acquire);
    if (current != nullptr) return current;
    std::lock_guard<std::mutex> lock(loading);
    current = loaded.load(std::memory_order_relaxed);
    if (current == nullptr && open_unwinder(unwinder)) {
        current = &unwinder;
        loaded.store(current, std::memory_order_release);
    }
    return current;
}

// Everything but the two entry points that start an unwind runs on behalf
// of an unwind already under way, so the unwinder is loaded by then.
const Unwinder& running_unwinder() {
    const Unwinder* unwinder = loaded_unwinder();
    if (unwinder == nullptr) std::abort();
    return *unwinder;
}

}  // namespace

extern "C" {

// Without an unwinder the throw fails the way a throw with no handler does:
// the C++ runtime calls std::terminate.
LK_HIDDEN UnwindReasonCode _Unwind_RaiseException(_Unwind_Exception* exception) {
    const Unwinder* unwinder = loaded_unwinder();
    return unwinder ? unwinder->raise_exception(exception) : kFatalPhase1Error;
}

LK_HIDDEN UnwindReasonCode _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception) {
    const Unwinder* unwinder = loaded_unwinder();
    return unwinder ? unwinder->resume_or_rethrow(exception) : kFatalPhase1Error;
}

LK_HIDDEN void _Unwind_Resume(_Unwind_Exception* exception) {
    running_unwinder().resume(exception);
    std::abort();  // _Unwind_Resume does not return
}

LK_HIDDEN void _Unwind_DeleteException(_Unwind_Exception* exception) {
    running_unwinder().delete_exception(exception);
}

LK_HIDDEN UnwindPtr _Unwind_GetIPInfo(_Unwind_Context* context, int* before_instruction) {
    return running_unwinder().get_ip_info(context, before_instruction);
}

LK_HIDDEN void* _Unwind_GetLanguageSpecificData(_Unwind_Context* context) {
    return running_unwinder().get_language_specific_data(context);
}

LK_HIDDEN UnwindPtr _Unwind_GetRegionStart(_Unwind_Context* context) {
    return running_unwinder().get_region_start(context);
}

LK_HIDDEN UnwindPtr _Unwind_GetDataRelBase(_Unwind_Context* context) {
    return running_unwinder().get_data_rel_base(context);
}

LK_HIDDEN UnwindPtr _Unwind_GetTextRelBase(_Unwind_Context* context) {
    return running_unwinder().get_text_rel_base(context);
}

LK_HIDDEN void _Unwind_SetGR(_Unwind_Context* context, int index, UnwindWord value) {
    running_unwinder().set_gr(context, index, value);
}

LK_HIDDEN void _Unwind_SetIP(_Unwind_Context* context, UnwindPtr ip) {
    running_unwinder().set_ip(context, ip);
}

}  // extern "C"
