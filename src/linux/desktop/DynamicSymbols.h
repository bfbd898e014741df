// Internal to Lonekeep, not API: functions of libraries loaded at first use
// (libxcb, libXau, libdbus-1), which a process that never needs them never loads.
#pragma once

#include <dlfcn.h>

namespace lk_dl {

// Points function at the symbol name of library (a dlopen handle); false,
// with function null, when there is none.
template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

}  // namespace lk_dl
