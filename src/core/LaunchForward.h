// Internal to Lonekeep, not API: a secondary forwards its whole launch to
// the primary and shows what the primary prints for it (LK_forward_launch).
#pragma once

#include "Answer.h"
#include "IPCWatcher.h"
#include "LaunchWire.h"

namespace lk_launch {

// What forward returns besides an exit status (0-255).
constexpr int kNotTaken = -1;   // no primary took it in time, or it ended unfinished
constexpr int kNoHandler = -2;  // the primary does not handle launches

// This process's launch with argv: its working directory (empty when it
// cannot be named: it was removed, say) and its whole environment.
LaunchData this_process_launch(std::vector<std::string> argv);

// Hands launch to the primary through sender. The primary must take it by
// deadline; from then on the call waits as long as the primary lives (a
// release, or the caller's interrupt check, ends it with kNotTaken). The
// primary's output goes to this process's stdout and stderr as it comes.
// Never throws.
int forward(IPCWatcher& sender, const LaunchData& launch, const lk_reply::Deadline& deadline);

}  // namespace lk_launch
