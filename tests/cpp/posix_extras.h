// Test fixtures that only POSIX systems have: children forked to run a body,
// other users, System V queues and raw records, the threads of this process
// and the answer sockets of the machine. The fixtures every platform has are
// in test_helpers.h.
#pragma once

#include <sys/msg.h>
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "test_helpers.h"

namespace lktest {

// Queue id for the name's key, or -1 when no queue exists.
int queue_id_for(const std::string& name);

// One msgsnd of body (at most 16 KiB) without waiting; true on success.
bool send_raw(int queue, long mtype, const std::string& body);
msqid_ds stat_queue(int queue);
// Sends one request to name's primary the way a secondary's library does,
// through a watcher of its own, without LK_init.
void send_text(const std::string& name, const char* handle, const wchar_t* data);

// A child that runs body in a forked copy of this process (no exec) and
// exits with its result. It keeps copies of the test's other descriptors
// while it runs, the pipes of children started earlier included.
class ForkedChild : public Child {
public:
    explicit ForkedChild(const std::function<int()>& body, UserId run_as = kSameUser);
};

// Sends signal to child and waits for it to end (kill_now sends SIGKILL).
void signal_and_wait(Child& child, int signal);

// A path another user can execute: the build tree may sit in a folder only
// its owner can enter (a home folder, a `mktemp -d` folder), so the lk_peer
// helper is replaced by a statically linked copy in a folder of mode 0755,
// made once per test process and removed when it ends. Other programs
// (system tools) are returned as they are.
std::string runnable_by_others(const std::string& program);
// A copy of program, which needs no library of the build tree, in that
// folder under the name as; program itself when it cannot be copied.
std::string copy_runnable_by_others(const std::string& program, const std::string& as);

// Runs fn in a forked child under uid/gid; returns fn's result as the exit
// status (or -1 if the child failed otherwise).
int run_in_child_as(uid_t uid, const std::function<int()>& fn);

// The ids of this process's threads, and how often they gave up the
// processor to wait (each wake-up of an idle thread counts one), from /proc.
std::set<pid_t> threads_of_this_process();
long voluntary_switches(const std::set<pid_t>& tids);

// Names of the answer sockets that exist now ("lonekeep-answer-..."), as
// every user can read them in /proc/net/unix (there with a leading "@").
std::vector<std::string> answer_sockets();

}  // namespace lktest
