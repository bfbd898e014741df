// Internal to Lonekeep, not API: who holds an instance's lock, asked of the
// system without taking one. Each POSIX platform answers it its own way
// (Linux reads /proc/locks, in linux/LockHolder.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

// The process holding an flock() lock on the file: its pid, 0 when nobody
// holds one, empty when the system cannot say.
std::optional<pid_t> flock_holder(const struct stat& file);
