// The arguments of the test peers, in UTF-8 on every platform.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include "Platform.h"
#endif

namespace lktest {

// The program's arguments in UTF-8, as main takes them (argv[0] is the
// program's own name): on Windows from the UTF-16 command line, since argv
// holds only what the ANSI code page can.
class Utf8Arguments {
public:
    Utf8Arguments(int argc, char** argv) : texts_(after_program(argc, argv)) {
        pointers_.push_back(argv[0]);
        for (std::string& text : texts_) pointers_.push_back(text.data());
    }
    Utf8Arguments(const Utf8Arguments&) = delete;
    Utf8Arguments& operator=(const Utf8Arguments&) = delete;

    int argc() const { return static_cast<int>(pointers_.size()); }
    char** argv() { return pointers_.data(); }

private:
    static std::vector<std::string> after_program(int argc, char** argv) {
#ifdef _WIN32
        return lk_platform::program_arguments(argc, argv);
#else
        return std::vector<std::string>(argv + 1, argv + argc);
#endif
    }

    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

}  // namespace lktest
