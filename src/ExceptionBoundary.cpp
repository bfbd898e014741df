#include "ExceptionBoundary.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#include "DynamicSymbols.h"

namespace {

using AllocateException = void* (*)(std::size_t);
using ThrowException = void (*)(void*, std::type_info*, void (*)(void*));

using Category = const std::error_category& (*)();

// What of the process's C++ runtime an exception is raised with: the first
// definitions in the process, which are the caller's.
struct CallerRuntime {
    AllocateException allocate;
    ThrowException raise;
    Category generic_category;  // null when not found
    Category system_category;

    // The caller's counterpart of one of this runtime's error categories.
    const std::error_category* counterpart(const std::error_category& own) const {
        if (own == std::generic_category() && generic_category) return &generic_category();
        if (own == std::system_category() && system_category) return &system_category();
        return nullptr;
    }
};

// False when the process has no C++ runtime but this code's, which is the
// case whenever this code shares the caller's.
bool find_callers_runtime(CallerRuntime& runtime) {
    using lk_dl::resolve;
    const auto own_allocate = reinterpret_cast<AllocateException>(&__cxxabiv1::__cxa_allocate_exception);
    if (!resolve(RTLD_DEFAULT, "__cxa_allocate_exception", runtime.allocate) ||
        !resolve(RTLD_DEFAULT, "__cxa_throw", runtime.raise) || runtime.allocate == own_allocate) {
        return false;
    }
    resolve(RTLD_DEFAULT, "_ZNSt3_V216generic_categoryEv", runtime.generic_category);
    resolve(RTLD_DEFAULT, "_ZNSt3_V215system_categoryEv", runtime.system_category);
    return true;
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

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The same error under another category, with the same text: what() is the
// category's message, after the thrower's own text and ": " if it gave one.
std::system_error with_category(const std::system_error& original, const std::error_category& category) {
    const int value = original.code().value();
    const std::string what = original.what();
    const std::string message = original.code().message();
    if (what == message) return std::system_error(value, category);
    const std::string suffix = ": " + message;
    if (!ends_with(what, suffix)) return original;
    return std::system_error(value, category, what.substr(0, what.size() - suffix.size()));
}

// An error code names its category by address, so a plain copy would
// compare false with the caller's std::errc values: the copy gets the
// caller's category.
bool throw_system_error(const CallerRuntime& runtime, const std::exception& error) {
    if (typeid(error) != typeid(std::system_error)) return false;
    const auto& original = static_cast<const std::system_error&>(error);
    const std::error_category* category = runtime.counterpart(original.code().category());
    const std::system_error remade = category ? with_category(original, *category) : original;
    return throw_as<std::system_error>(runtime, remade);
}

template <typename... Errors>
bool throw_as_any(const CallerRuntime& runtime, const std::exception& error) {
    return (throw_as<Errors>(runtime, error) || ...);
}

}  // namespace

void throw_in_callers_runtime(const std::exception& error) {
    CallerRuntime runtime{};
    if (!find_callers_runtime(runtime)) return;
    if (throw_system_error(runtime, error)) return;
    throw_as_any<std::bad_alloc, std::bad_array_new_length, std::logic_error, std::invalid_argument, std::domain_error,
                 std::length_error, std::out_of_range, std::runtime_error,
                 std::range_error, std::overflow_error, std::underflow_error,
                 std::exception>(runtime, error);
}
