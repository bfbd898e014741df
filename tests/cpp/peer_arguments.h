// The arguments of the test peers, in UTF-8 on every platform.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include "Platform.h"
#endif

namespace lktest {

// The arguments after the program's name, in UTF-8: on Windows from the
// UTF-16 command line, since argv holds only what the ANSI code page can.
inline std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
    return lk_platform::program_arguments(argc, argv);
#else
    return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

}  // namespace lktest
