// Internal to Lonekeep, not API: functions of libraries found at run time.
#pragma once

#include <dlfcn.h>

namespace lk_dl {

// Points function at the symbol name of library (a dlopen handle, or
// RTLD_DEFAULT for the first definition in the process). False, with
// function null, when there is none.
template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

}  // namespace lk_dl
