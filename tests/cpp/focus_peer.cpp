// Focuses a window through the public C entry point, in a process of its own
// (so a test can run it as another user, with another environment):
//
//   lk_focus NAME TITLE
//
// TITLE is UTF-8. Prints "focused" once LK_focus_window has returned.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Lonekeep.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lk_focus NAME TITLE\n");
        return 2;
    }
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) return 3;
    std::wstring title(std::mbstowcs(nullptr, argv[2], 0) + 1, L'\0');
    if (std::mbstowcs(title.data(), argv[2], title.size()) == static_cast<size_t>(-1)) return 4;

    LK_init(argv[1], nullptr, false);
    LK_focus_window(title.c_str());
    LK_release();
    std::printf("focused\n");
    return 0;
}
