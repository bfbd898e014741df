// Focuses a window through the public C entry point, in a process of its own
// (so a test can run it as another user, with another environment):
//
//   lk_focus NAME TITLE [RUNS]
//   lk_focus NAME --activate
//
// TITLE is UTF-8. Calls LK_focus_window RUNS times (1 unless given), prints
// "median_us N" (the median time of one call, in microseconds) when RUNS is
// above 1, then "focused". With --activate it calls LK_activate_primary
// instead and prints "activated OUTCOME".
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Lonekeep.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: lk_focus NAME TITLE [RUNS]\n");
        return 2;
    }
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) return 3;
    std::wstring title(std::mbstowcs(nullptr, argv[2], 0) + 1, L'\0');
    if (std::mbstowcs(title.data(), argv[2], title.size()) == static_cast<size_t>(-1)) return 4;
    const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;

    LK_init(argv[1], nullptr, false);
    if (std::string(argv[2]) == "--activate") {
        const int outcome = LK_activate_primary(10000);
        LK_release();
        std::printf("activated %d\n", outcome);
        return 0;
    }
    std::vector<long long> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        LK_focus_window(title.c_str());
        times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());
    }
    LK_release();
    if (runs > 1) {
        std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
        std::printf("median_us %lld\n", times[static_cast<size_t>(runs / 2)]);
    }
    std::printf("focused\n");
    return 0;
}
