// Internal to Lonekeep, not API: learning that a process ended without
// waiting for it (a pidfd), so that a poll() can watch its end beside other
// descriptors whoever reaps it.
#pragma once

#include <sys/types.h>

#include "UniqueFd.h"

// A close-on-exec descriptor that becomes readable when the process pid ends
// (a zombie counts as ended); none on kernels without pidfd_open (before
// Linux 5.3) or when pid names no process.
UniqueFd open_process_exit_notice(pid_t pid);
