// Internal to Lonekeep, not API: what the launcher told this process about
// its launch (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "UniqueFd.h"

namespace lk_launch {

// The environment block the process started with: NUL-separated NAME=VALUE
// entries. Read with plain system calls: a stream would cost a secondary
// more than the rest of its work in the library.
inline std::string initial_environment() {
    std::string block;
    const UniqueFd file(::open("/proc/self/environ", O_RDONLY | O_CLOEXEC));
    if (!file) return block;
    char chunk[4096];
    for (ssize_t n; (n = ::read(file.get(), chunk, sizeof chunk)) > 0;) block.append(chunk, static_cast<size_t>(n));
    return block;
}

// The variable's value, or none. Toolkits take these variables out of the
// environment when they load (GTK 4 does so before main), so that programs
// they start do not inherit them; a secondary that never opens a window
// still has the launch to hand over. The environment the process started
// with, which the kernel keeps in /proc/self/environ, still has them.
inline std::optional<std::string> variable(const char* name) {
    if (const char* const value = std::getenv(name)) return std::string(value);
    const std::string initial = initial_environment();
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
