// Internal to Lonekeep, not API: the one way the library loads a system
// library at first use (libxcb, libXau and libdbus-1 on Linux; user32 and
// shell32 on Windows), so that a process that never needs one never loads
// it: a secondary that only hands over a request stays cheap to start.
//
// A library's functions are a struct of pointers, filled once, from any
// thread, by the first call that needs them, and kept for the life of the
// process (a library opened here is never closed: connections and state of
// its own may outlive any one use).
#pragma once

namespace lk_lazy {

// A generic function pointer, as the system hands a symbol over.
using Symbol = void (*)();

// The platform's half (posix/LazyLibrary.cpp, win32/LazyLibrary.cpp): the
// library of that file name (a system library on Windows), or null when it
// cannot be loaded; a function of it, or null when it has none of that name.
void* open_library(const char* file);
Symbol find_symbol(void* library, const char* name);

// A library opened for its functions.
class Library {
public:
    explicit Library(const char* file) : handle_(open_library(file)) {}
    explicit operator bool() const { return handle_ != nullptr; }

    // Points function at the symbol name; false, with function null, when
    // the library has none (or was not loaded).
    template <typename Function>
    bool find(const char* name, Function& function) const {
        function = handle_ != nullptr ? reinterpret_cast<Function>(find_symbol(handle_, name)) : nullptr;
        return function != nullptr;
    }

private:
    void* handle_;
};

// The functions of one library, filled by fill (which returns whether it
// found every one of them) at the first call; null, for good, when it did
// not. Call it with one fill per Functions type.
template <typename Functions, typename Fill>
const Functions* load_once(Fill fill) {
    static Functions functions;
    static const bool complete = fill(functions);
    return complete ? &functions : nullptr;
}

}  // namespace lk_lazy
