// Internal to Lonekeep, not API: what the front and the tool need of the
// platform besides the transport. Declared here, with a body in each
// platform folder's Platform.cpp; nothing here names a platform type.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lk_platform {

// This process's id, as LK_get_process_id reports it.
int current_process_id();

// Marks the calling process as the one that called LK_init. A process forked
// from it later inherits the library's objects, but not their threads, and
// the lock and the request channel stay its parent's.
void remember_init_process();
// Whether this process is the one remember_init_process marked.
bool in_init_process();

// The launch token a secondary hands to the primary with the activation
// request (LK_ACTIVATION_HANDLE), so that the primary can raise its own
// window where nobody else may; one code point per wchar_t, "" when the
// launcher gave none.
std::wstring launch_token_payload();
// Says that this process sent launch_token_payload() to the primary: when
// the token is the kind the primary's window ends itself, the secondary no
// longer ends its launch feedback on its way out.
void launch_token_handed_over();
// In a secondary on its way out: ends the launch feedback the desktop shows
// for this launch (a busy cursor), unless the token was handed over.
void end_launch_feedback();
// In the primary, once it has handled a launch's request that carried token
// (launch_token_payload() of that launch): ends the launch feedback the
// desktop shows for it, whether or not the application's toolkit has.
void end_handled_launch(const std::wstring& token);

// The program's arguments after its name, as UTF-8: argv itself where the
// system passes bytes (Linux), the UTF-16 command line converted where
// argv holds only what the ANSI code page can (Windows).
std::vector<std::string> program_arguments(int argc, char** argv);

// A forwarded launch's arguments, argv[0] included: argv itself where the
// system passes bytes (Linux); on Windows the UTF-16 command line as UTF-8
// when it holds the same count of arguments, else argv as given.
std::vector<std::string> launch_arguments(int argc, const char* const* argv);
// This process's environment as "NAME=value" entries (UTF-8 on Windows).
std::vector<std::string> environment_entries();

// Has handler run when the process ends through exit() or a return from
// main, before the destructors of the globals the program built so far.
void call_at_exit(void (*handler)());

// Brings the window titled exactly title to the front by the desktop's
// routes; true when one of them succeeded, within about five seconds.
bool raise_window(const wchar_t* title);

// Runs body. An exception that leaves it ends here, and its description is
// returned (never empty); the unwinding of a cancelled thread goes on
// through. Empty when body returned normally.
std::string call_catching_exceptions(const std::function<void()>& body);

}  // namespace lk_platform
