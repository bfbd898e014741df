// Internal to Lonekeep, not API: ending the launch feedback of a secondary.
//
// A launcher that sets DESKTOP_STARTUP_ID shows a "starting" cursor until
// the launched program maps a window or says it is done. A secondary quits
// without a window, so it says so: the startup-notification "remove"
// message for its ID. When it handed the ID to the primary (the activation
// request), the primary takes the launch over: its window may end it (GTK
// does), and the library ends it once the request was handled, since Tk and
// others never do. A second "remove" for an ended launch changes nothing.
#pragma once

#include <string>

namespace lk_startup {

// `remove: ID="..."`, the value quoted as the protocol asks: a backslash
// before each double quote and backslash.
std::string remove_message(const std::string& id);

// In a secondary that quits under X11: ends the launch feedback of
// DESKTOP_STARTUP_ID (the caller knows whether the primary took the ID
// over). Bounded like the focus request: a server that does not answer
// costs at most a second.
void end_launch_feedback();

// In the primary, once it has handled the request a launch sent: ends that
// launch's feedback, the ID it handed over. Bounded in the same way.
void end_launch_feedback_of(const std::string& id);

}  // namespace lk_startup
