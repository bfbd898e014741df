// Internal to Lonekeep, not API: the front's process-wide state, defined in
// Lonekeep.cpp and changed only by its C entry points. The three keep these
// names and external linkage on purpose: they are the front's fixed layout,
// which code built against the objects may name, and the loop-dispatch tests
// read the watcher's queue through ipc_watcher. The shared library does not
// export them.
#pragma once

#include <memory>

#include "AppInstance.h"
#include "IPCWatcher.h"

// Set once LK_init completes (a primary, or a secondary that stays); then
// both objects below exist.
extern bool is_initialized;
extern std::unique_ptr<AppInstance> app_instance;
extern std::unique_ptr<IPCWatcher> ipc_watcher;

// At a process end that ran no exit handler, once the system has ended every
// other thread (Windows: ExitProcess, abort()): forgets the instance and the
// watcher without joining a thread or taking a lock, which may belong to a
// thread that is gone. The system frees what they hold.
void abandon_front_state_at_process_end();
