// A C++ program linked to libLonekeep.so: exceptions that pass out of the
// entry points must reach the caller's handlers, although the library keeps
// a private copy of the C++ runtime.
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "Lonekeep.h"

int main() {
    const std::string name = "lk-test-cxx-caller-" + std::to_string(::getpid());
    LK_init(name.c_str(), nullptr, false);
    IPCMsg record{1000, nullptr, nullptr};  // filled by hand: no handle
    int status = 1;
    try {
        LK_register_msg(&record);
        std::puts("no exception left LK_register_msg");
    } catch (const std::logic_error&) {
        status = 0;
    } catch (...) {
        std::puts("caught, but not as std::logic_error");
    }
    LK_release();
    return status;
}
