// Internal to Lonekeep, not API: a secondary asks the primary to present its
// window, which only the primary can name (its title follows the document it
// shows). LK_activate_primary, LK_focus_window and `lonekeep activate` ask
// through here.
#pragma once

#include "Answer.h"
#include "IPCWatcher.h"

namespace lk_present {

// Sends the primary, through sender, the activation request with this
// launch's token, and waits until deadline for its answer. When the primary
// handled it (outcome 1), the launch token counts as handed over, and with
// raise_named_window the window named in the answer is raised by the
// desktop's routes too, for desktops where the primary's own request is not
// enough. Returns the outcome: 1 handled, 0 no callback for it, -1 no answer.
int ask_primary(IPCWatcher& sender, const lk_reply::Deadline& deadline, bool raise_named_window);

// In the primary, after the callback for request has returned: when it was
// a launch's activation request, the launch it carries the token of is
// over, and its feedback (a busy cursor) ends here whatever the
// application's toolkit did with the token. A forwarded launch ends the
// same way, through end_handled_launch.
void after_request_handled(const IPCMsgData& request);
// Ends the launch feedback of the launch whose token the primary was handed.
void end_handled_launch(const wchar_t* token);

}  // namespace lk_present
