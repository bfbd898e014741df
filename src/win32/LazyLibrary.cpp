// LazyLibrary.h on Windows: system libraries only, from System32, so that no
// file of the same name in the program's or the current folder is loaded.
#include "LazyLibrary.h"

#include <windows.h>

namespace lk_lazy {

void* open_library(const char* file) {
    return static_cast<void*>(::LoadLibraryExA(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// GetProcAddress gives a generic function pointer; the cast through Symbol
// says that its type is known to the caller.
Symbol find_symbol(void* library, const char* name) {
    return reinterpret_cast<Symbol>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace lk_lazy
