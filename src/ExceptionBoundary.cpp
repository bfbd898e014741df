#include "ExceptionBoundary.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>

namespace {

using AllocateException = void* (*)(std::size_t);
using ThrowException = void (*)(void*, std::type_info*, void (*)(void*));

// The two functions of the process's C++ runtime that raise an exception:
// the first definitions in the process, which are the caller's.
struct CallerRuntime {
    AllocateException allocate;
    ThrowException raise;
};

// False when the process has no C++ runtime but this code's, which is the
// case whenever this code shares the caller's.
bool find_callers_runtime(CallerRuntime& runtime) {
    runtime.allocate =
        reinterpret_cast<AllocateException>(::dlsym(RTLD_DEFAULT, "__cxa_allocate_exception"));
    runtime.raise = reinterpret_cast<ThrowException>(::dlsym(RTLD_DEFAULT, "__cxa_throw"));
    const auto own_allocate = reinterpret_cast<AllocateException>(&__cxxabiv1::__cxa_allocate_exception);
    return runtime.allocate != nullptr && runtime.raise != nullptr && runtime.allocate != own_allocate;
}

template <typename Error>
void destroy(void* object) {
    static_cast<Error*>(object)->~Error();
}

// The copy keeps this runtime's type information and virtual functions, so
// the caller's handlers match it by type name, as across any two libraries.
template <typename Error>
bool throw_as(const CallerRuntime& runtime, const std::exception& error) {
    if (typeid(error) != typeid(Error)) return false;
    void* object = runtime.allocate(sizeof(Error));
    new (object) Error(static_cast<const Error&>(error));
    runtime.raise(object, const_cast<std::type_info*>(&typeid(Error)), &destroy<Error>);
    return true;  // not reached: raise does not return
}

template <typename... Errors>
bool throw_as_any(const CallerRuntime& runtime, const std::exception& error) {
    return (throw_as<Errors>(runtime, error) || ...);
}

}  // namespace

void throw_in_callers_runtime(const std::exception& error) {
    CallerRuntime runtime{};
    if (!find_callers_runtime(runtime)) return;
    throw_as_any<std::bad_alloc, std::bad_array_new_length, std::system_error,
                 std::logic_error, std::invalid_argument, std::domain_error,
                 std::length_error, std::out_of_range, std::runtime_error,
                 std::range_error, std::overflow_error, std::underflow_error,
                 std::exception>(runtime, error);
}
