// LazyLibrary.h on POSIX systems: dlopen and dlsym.
#include "LazyLibrary.h"

#include <dlfcn.h>

namespace lk_lazy {

void* open_library(const char* file) { return ::dlopen(file, RTLD_NOW | RTLD_LOCAL); }

Symbol find_symbol(void* library, const char* name) { return reinterpret_cast<Symbol>(::dlsym(library, name)); }

}  // namespace lk_lazy
