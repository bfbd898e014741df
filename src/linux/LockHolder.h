// Internal to Lonekeep, not API: who holds an instance's lock, read from
// /proc/locks, which shows every lock without taking one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

// The process holding an flock() lock on the file: its pid, 0 when nobody
// holds one, empty when /proc/locks cannot be read.
std::optional<pid_t> flock_holder(const struct stat& file);
