// A C++ program linked to libLonekeep.so: an exception that leaves an entry
// point reaches this program's handlers by its type, with its message.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "Lonekeep.h"

int main() {
    const std::string name = "lk-test-cxx-" + std::to_string(::getpid());
    LK_init(name.c_str(), nullptr, false);
    IPCMsg record{1000, nullptr, nullptr};  // filled by hand: no handle
    bool caught = false;
    try {
        LK_register_msg(&record);
    } catch (const std::logic_error& error) {
        caught = std::string(error.what()).find("msg_handle") != std::string::npos;
    }
    LK_release();
    if (!caught || std::uncaught_exceptions() != 0) {
        std::puts("failed: std::logic_error naming msg_handle leaves LK_register_msg");
        return 1;
    }
    std::puts("c++ caller test passed");
    return 0;
}
