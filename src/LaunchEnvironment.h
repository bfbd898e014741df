// Internal to Lonekeep, not API: what the launcher told this process about
// its launch (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN).
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace lk_launch {

// The variable's value, or none. Toolkits take these variables out of the
// environment when they load (GTK 4 does so before main), so that programs
// they start do not inherit them; a secondary that never opens a window
// still has the launch to hand over. The environment the process started
// with, which the kernel keeps in /proc/self/environ, still has them.
inline std::optional<std::string> variable(const char* name) {
    if (const char* const value = std::getenv(name)) return std::string(value);
    std::ifstream file("/proc/self/environ", std::ios::binary);
    const std::string initial((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t name_length = std::strlen(name);
    for (size_t at = 0; at < initial.size();) {
        const size_t end = std::min(initial.find('\0', at), initial.size());
        if (end - at > name_length && initial.compare(at, name_length, name) == 0 &&
            initial[at + name_length] == '=') {
            return initial.substr(at + name_length + 1, end - at - name_length - 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace lk_launch
