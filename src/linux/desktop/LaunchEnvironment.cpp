/*
 * Looks a variable up in the live environment first, and only when it is unset there scans the
 * block from process start, read anew each time.
 */
#include "LaunchEnvironment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "UniqueFd.h"

namespace lk_launcher {

std::string initial_environment() {
    std::string block;
    const UniqueFd file(::open("/proc/self/environ", O_RDONLY | O_CLOEXEC));
    if (!file) return block;
    char chunk[4096];
    for (ssize_t n; (n = ::read(file.get(), chunk, sizeof chunk)) > 0;) block.append(chunk, static_cast<size_t>(n));
    return block;
}

std::optional<std::string> variable(const char* name) {
    if (const char* const value = std::getenv(name)) return std::string(value);
    const std::string initial = initial_environment();
    const size_t name_length = std::strlen(name);
    for (size_t at = 0; at < initial.size();) {
        // Without a closing NUL, find gives npos; the clamp ends the entry at the block's end.
        const size_t end = std::min(initial.find('\0', at), initial.size());
        // The '=' check keeps ID from matching IDX=7. For ID=7, the value starts at offset 3 with
        // length 4 - 2 - 1 = 1; ID= yields an empty string, not none.
        if (end - at > name_length && initial.compare(at, name_length, name) == 0 &&
            initial[at + name_length] == '=') {
            return initial.substr(at + name_length + 1, end - at - name_length - 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace lk_launcher
