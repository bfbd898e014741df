// Internal to Lonekeep, not API: what the launcher told this process about
// its launch (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN).
#pragma once

#include <optional>
#include <string>

namespace lk_launcher {

// The environment block the process started with: NUL-separated NAME=VALUE
// entries. Read with plain system calls: a stream would cost a secondary
// more than the rest of its work in the library.
std::string initial_environment();

// The variable's value, or none. Toolkits take these variables out of the
// environment when they load (GTK 4 does so before main), so that programs
// they start do not inherit them; a secondary that never opens a window
// still has the launch to hand over. The environment the process started
// with, which the kernel keeps in /proc/self/environ, still has them.
std::optional<std::string> variable(const char* name);

}  // namespace lk_launcher
