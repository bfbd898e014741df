// lonekeep: Lonekeep's single-instance protocol from the command line, so
// shell scripts and launchers in any language can hand requests to a running
// primary instance, bring windows to the front and look at an instance.
//
// The tool only ever looks and sends. It never takes an instance's lock, never
// creates a lock file or a queue and never removes one: a tool that briefly
// became primary could make an application starting at that moment believe
// it is secondary and quit.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LaunchForward.h"
#include "Lonekeep.h"
#include "Platform.h"
#include "Presenting.h"
#include "Record.h"
#include "Transport.h"
#include "utf8.h"

namespace {

using namespace std::chrono_literals;

constexpr int kExitOk = 0;
constexpr int kExitNoPrimary = 1;
constexpr int kExitNotRaised = 1;  // focus: no way of raising the window worked
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;
// launch: the primary's own status passes through, so the tool's outcomes
// take values applications rarely choose (sysexits.h's EX_UNAVAILABLE and
// EX_PROTOCOL).
constexpr int kExitLaunchNotTaken = 69;
constexpr int kExitNoLaunchHandler = 76;

// A primary takes its lock before its receiver creates the queue; a request
// sent right after the application was launched waits this long for it.
constexpr auto kChannelWait = 2s;
// How long activate waits for the primary to say that it presented itself.
constexpr int kActivationWaitMs = 5000;
constexpr auto kChannelPoll = 20ms;

constexpr const char* kUsage =
    "usage: lonekeep [--flatpak APP_ID] send [--wait[=SECONDS]] [--] NAME HANDLE [DATA]\n"
    "       lonekeep focus [--] TITLE\n"
    "       lonekeep [--flatpak APP_ID] activate [--] NAME\n"
    "       lonekeep [--flatpak APP_ID] status [--] NAME\n"
    "       lonekeep [--flatpak APP_ID] launch NAME [--timeout MS] -- [ARG...]\n"
    "       lonekeep --help | --version\n";

constexpr const char* kHelp =
    "\n"
    "Talks to single-instance applications built with Lonekeep.\n"
    "\n"
    "  send NAME HANDLE [DATA]  hand the request HANDLE, with the text DATA, to\n"
    "                           the running primary instance of NAME\n"
    "  send --wait[=SECONDS] NAME HANDLE [DATA]\n"
    "                           the same, then wait (at most SECONDS) for the\n"
    "                           primary's answer and print its text\n"
    "  focus TITLE              ask the desktop to bring the window titled\n"
    "                           exactly TITLE to the front\n"
    "  activate NAME            ask the running primary instance of NAME to\n"
    "                           present its window, with the launch token of\n"
    "                           this environment (XDG_ACTIVATION_TOKEN under\n"
    "                           Wayland, else DESKTOP_STARTUP_ID), and raise\n"
    "                           the window it names in its answer\n"
    "  launch NAME [--timeout MS] -- ARG...\n"
    "                           forward this launch to the running primary of\n"
    "                           NAME: NAME as argv[0], then the ARGs, this\n"
    "                           working directory and environment; show what\n"
    "                           the primary prints and exit with the status it\n"
    "                           chooses. MS bounds the wait until the primary\n"
    "                           takes the launch (default: as long as it lives)\n"
    "  status NAME              show where instances of NAME meet, whether a\n"
    "                           primary runs, and its request channel (the\n"
    "                           queue and the requests waiting in it, or the\n"
    "                           socket inside a Flatpak or Snap sandbox)\n"
    "\n"
    "  --flatpak APP_ID         from outside the sandbox, reach the instances of\n"
    "                           NAME that run inside the Flatpak app APP_ID\n"
    "                           (they meet in $XDG_RUNTIME_DIR/app/APP_ID)\n"
    "\n"
    "Texts are taken as UTF-8. A request takes at most 7168 bytes: HANDLE,\n"
    "DATA and 8 (7160 with --wait). Arguments after -- are never taken as\n"
    "options, so DATA may begin with '-'.\n"
    "\n"
    "Exit status: 0 on success (for send: the request is in the queue; for\n"
    "status: a primary runs); 1 when no primary instance of NAME runs; 2 for\n"
    "bad arguments; 3 for other errors (for send: the request was not queued,\n"
    "the queue being full for example). For focus, 1 when no way of raising\n"
    "the window succeeded.\n"
    "With --wait, and for activate (which waits 5 s): 0 handled; 3 the primary\n"
    "has no handler for HANDLE; 1 no primary, the primary ended before\n"
    "answering, or the time ran out.\n"
    "For launch: the primary's status (0-255); 69 when no primary took the\n"
    "launch in time or it ended without finishing it; 76 when the primary does\n"
    "not handle launches (no launch handler, or an older build); 2 for bad\n"
    "arguments; 3 when the launch is over 16 MiB. A wrapper falls back with\n"
    "  lonekeep launch NAME -- \"$@\"; s=$?\n"
    "  case $s in 69|76) exec real-app \"$@\";; esac; exit $s\n";

class UsageError {
public:
    explicit UsageError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

void fail(const std::string& message) { std::fprintf(stderr, "lonekeep: %s\n", message.c_str()); }

// A request goes out all the same, so the exit status stays 0.
void warn(const std::string& message) { std::fprintf(stderr, "lonekeep: warning: %s\n", message.c_str()); }

// Strict UTF-8 to one code point per wchar_t, as the wire format expects.
// Overlong forms, surrogates and values above U+10FFFF are refused.
std::wstring utf8_argument(const std::string& what, const std::string& text) {
    std::wstring wide;
    if (lk_utf8::decode(text, wide) != lk_utf8::Step::ok) throw UsageError(what + " is not valid UTF-8");
    return wide;
}

// Any name the library takes: the library maps it to a lock file in /tmp.
std::string checked_name(const std::string& name) {
    if (name.empty()) throw UsageError("NAME must not be empty");
    return name;
}

// The operands of a command: everything after "--" as it is; before it, an
// argument that begins with '-' is an option, and commands take none.
std::vector<std::string> operands(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (args[i].size() > 1 && args[i][0] == '-') {
            throw UsageError("unknown option '" + args[i] + "' (put -- before a text that begins with '-')");
        }
        out.push_back(args[i]);
    }
    return out;
}

// ---- the primary -------------------------------------------------------

// Where this run looks for the primary: the transport NAME's launches choose
// here, or, with --flatpak, the one of a Flatpak app seen from the host.
std::unique_ptr<Transport>& flatpak_transport() {
    static std::unique_ptr<Transport> transport;
    return transport;
}

const Transport& transport_for(const std::string& name) {
    if (const std::unique_ptr<Transport>& flatpak = flatpak_transport()) return *flatpak;
    return choose_transport(name.c_str());
}

std::string no_primary_message(const std::string& name, const PrimaryProbe& probe) {
    if (probe.lock == PrimaryProbe::Lock::other_user) {
        return probe.lock_place + " belongs to another user; no instance of " + name + " of yours can hold it";
    }
    if (probe.lock == PrimaryProbe::Lock::not_a_file) {
        return probe.lock_place + " is not a regular file; no instance of " + name + " can hold it";
    }
    return "no instance of " + name + " is running";
}

// A primary takes its lock before its receiver opens its channel; whether
// it is there, for at most kChannelWait (or until give_up_at).
bool wait_for_channel(const Transport& transport, const std::string& name,
                      const lk_reply::Deadline& give_up_at = std::nullopt) {
    auto deadline = std::chrono::steady_clock::now() + kChannelWait;
    if (give_up_at) deadline = std::min(deadline, *give_up_at);
    while (true) {
        if (transport.probe(name).channel_ready) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kChannelPoll);
    }
}

// ---- commands ----------------------------------------------------------

struct SendOptions {
    bool wait = false;
    int timeout_ms = -1;  // with wait: -1 for as long as the primary lives
};

// "--wait" or "--wait=SECONDS" in front of the arguments, taken off them.
SendOptions take_send_options(std::vector<std::string>& args) {
    SendOptions options;
    if (args.empty() || args[0].rfind("--wait", 0) != 0) return options;
    const std::string option = args[0];
    args.erase(args.begin());
    options.wait = true;
    if (option == "--wait") return options;
    if (option.rfind("--wait=", 0) != 0) throw UsageError("unknown option '" + option + "'");
    const std::string seconds = option.substr(std::string("--wait=").size());
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(seconds.c_str(), &end);
    constexpr double kLongestWait = 2000000.0;  // seconds: the milliseconds fit an int
    if (seconds.empty() || *end != '\0' || errno != 0 || !(value >= 0) || value > kLongestWait) {
        throw UsageError("--wait takes a number of seconds, not '" + seconds + "'");
    }
    options.timeout_ms = static_cast<int>(std::ceil(value * 1000));
    return options;
}

int print_answer(const lk_reply::Answer& answer, const std::string& name, const std::string& handle) {
    if (answer.outcome == 1) {
        if (answer.text) std::printf("%s\n", answer.text->c_str());
        return kExitOk;
    }
    if (answer.outcome == 0) {
        fail("the primary instance of " + name + " has no handler for '" + handle + "'");
        return kExitFailure;
    }
    fail("no answer from the primary instance of " + name +
         ": it ended or released before answering, or the time ran out");
    return kExitNoPrimary;
}

// A sender to the running primary of name: the transport alone, without
// LK_init, since the tool must not try the lock. Null, once the reason is on
// stderr, when no primary runs or it has no channel to send to.
std::unique_ptr<IPCWatcher> reach_primary(const std::string& name, const lk_reply::Deadline& deadline) {
    const Transport& transport = transport_for(name);
    const PrimaryProbe probe = transport.probe(name);
    if (probe.lock != PrimaryProbe::Lock::held) {
        fail(no_primary_message(name, probe));
        return nullptr;
    }
    if (!wait_for_channel(transport, name, deadline)) {
        fail("the primary instance of " + name + " has no request " + probe.channel_name + " of this user");
        return nullptr;
    }
    return transport.make_watcher(name.c_str());
}

// Hands one request to the running primary of name; with options.wait,
// waits for its answer and prints it.
int deliver(const std::string& name, const char* handle, const wchar_t* data, const SendOptions& options,
            const lk_reply::Deadline& deadline) {
    const std::unique_ptr<IPCWatcher> sender = reach_primary(name, deadline);
    if (!sender) return kExitNoPrimary;
    IPCMsgData request{handle, data};
    if (options.wait) return print_answer(sender->SendMsgAndWait(request, deadline), name, handle);
    // Success must mean "in the queue": unlike the library's silent send,
    // the tool says when it gave up (a queue that stayed full, most often),
    // and when the request joins earlier ones the primary has not read.
    const std::string unread = transport_for(name).probe(name).unread_text;
    if (!unread.empty()) warn("the primary instance of " + name + " is not reading its requests: " + unread);
    const std::string failure = sender->send_and_report(request);
    if (!failure.empty()) {
        fail("request not sent: " + failure);
        return kExitFailure;
    }
    return kExitOk;
}

int run_send(const SendOptions& options, const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) throw UsageError("send takes NAME HANDLE [DATA]");
    const lk_reply::Deadline deadline =
        options.wait ? lk_reply::deadline_after(options.timeout_ms) : lk_reply::Deadline();
    const std::string name = checked_name(args[0]);
    const std::string& handle = args[1];
    utf8_argument("HANDLE", handle);
    const bool has_data = args.size() == 3;
    const std::wstring data = has_data ? utf8_argument("DATA", args[2]) : std::wstring();
    // The library drops a request it cannot fit in one record without a
    // word; say so here instead.
    const size_t encoded = 8 + handle.size() + (has_data ? args[2].size() : 0);
    const size_t limit = options.wait ? kMaxAwaitedPayloadSize : kMaxPayloadSize;
    if (encoded > limit) {
        throw UsageError("request too large: " + std::to_string(encoded) + " bytes encoded, at most " +
                         std::to_string(limit));
    }

    return deliver(name, handle.c_str(), has_data ? data.c_str() : nullptr, options, deadline);
}

int run_activate(const std::vector<std::string>& args) {
    if (args.size() != 1) throw UsageError("activate takes NAME");
    const std::string name = checked_name(args[0]);
    const lk_reply::Deadline deadline = lk_reply::deadline_after(kActivationWaitMs);
    const std::unique_ptr<IPCWatcher> sender = reach_primary(name, deadline);
    if (!sender) return kExitNoPrimary;
    const int outcome = lk_present::ask_primary(*sender, deadline, true);
    return print_answer(lk_reply::Answer{outcome, std::nullopt}, name, LK_ACTIVATION_HANDLE);
}

struct LaunchOptions {
    std::string name;
    int timeout_ms = -1;
    std::vector<std::string> args;
};

// NAME [--timeout MS] -- ARG...: the "--" is required, so that the
// arguments are never taken for the tool's own.
LaunchOptions take_launch_options(const std::vector<std::string>& arguments) {
    const auto separator = std::find(arguments.begin(), arguments.end(), "--");
    if (separator == arguments.end()) throw UsageError("launch takes NAME [--timeout MS] -- ARG...");
    const std::vector<std::string> before(arguments.begin(), separator);
    LaunchOptions options;
    options.args.assign(separator + 1, arguments.end());
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == "--timeout" && i + 1 < before.size()) {
            char* end = nullptr;
            errno = 0;
            const long ms = std::strtol(before[++i].c_str(), &end, 10);
            if (before[i].empty() || *end != '\0' || errno != 0 || ms < -1 || ms > INT32_MAX) {
                throw UsageError("--timeout takes a number of milliseconds, not '" + before[i] + "'");
            }
            options.timeout_ms = static_cast<int>(ms);
        } else if (options.name.empty() && before[i].rfind("-", 0) != 0) {
            options.name = checked_name(before[i]);
        } else {
            throw UsageError("launch takes NAME [--timeout MS] -- ARG...");
        }
    }
    if (options.name.empty()) throw UsageError("launch takes NAME [--timeout MS] -- ARG...");
    return options;
}

int run_launch(const std::vector<std::string>& arguments) {
    const LaunchOptions options = take_launch_options(arguments);
    const lk_reply::Deadline deadline = lk_reply::deadline_after(options.timeout_ms);
    const std::unique_ptr<IPCWatcher> sender = reach_primary(options.name, deadline);
    if (!sender) return kExitLaunchNotTaken;
    std::vector<std::string> argv{options.name};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    const lk_launch::LaunchData launch = lk_launch::this_process_launch(std::move(argv));
    // Raises for a launch over the limit: exit status 3, with the reason.
    lk_launch::encode_launch(launch);
    const int status = lk_launch::forward(*sender, launch, deadline);
    if (status == lk_launch::kNoHandler) {
        fail("the primary instance of " + options.name + " does not handle launches");
        return kExitNoLaunchHandler;
    }
    if (status == lk_launch::kNotTaken) {
        fail("the primary instance of " + options.name + " did not take the launch, or ended without finishing it");
        return kExitLaunchNotTaken;
    }
    return status;
}

int run_focus(const std::vector<std::string>& args) {
    if (args.size() != 1) throw UsageError("focus takes TITLE");
    if (args[0].empty()) throw UsageError("TITLE must not be empty");
    const std::wstring title = utf8_argument("TITLE", args[0]);
    // Focusing needs no lock and no instance state.
    if (lk_platform::raise_window(title.c_str())) return kExitOk;
    fail("no way of raising the window titled '" + args[0] + "' succeeded");
    return kExitNotRaised;
}

int run_status(const std::vector<std::string>& args) {
    if (args.size() != 1) throw UsageError("status takes NAME");
    const std::string name = checked_name(args[0]);
    const Transport& transport = transport_for(name);
    const PrimaryProbe probe = transport.probe(name);
    const bool running = probe.lock == PrimaryProbe::Lock::held;
    const std::string channel_label = probe.channel_name + ":";
    std::printf("name:    %s\n", name.c_str());
    // Where this process looks: a sandboxed app's launches meet elsewhere.
    std::printf("scope:   %s (%s transport)\n", transport.scope(name).c_str(), transport.kind());
    const std::string why = flatpak_transport() ? "" : transport_choice_reason(name.c_str());
    if (!why.empty()) std::printf("why:     %s\n", why.c_str());
    std::printf("lock:    %s\n", probe.lock_text.c_str());
    std::printf("primary: %s\n", running ? "running" : "not running");
    std::printf("%-9s%s\n", channel_label.c_str(), probe.channel_text.c_str());
    if (!probe.unread_text.empty()) std::printf("unread:  %s\n", probe.unread_text.c_str());
    std::printf("leaves:  %s\n", chosen_transport_row(name.c_str()).leaves_behind);
    return running ? kExitOk : kExitNoPrimary;
}

// "--flatpak APP_ID" in front of the command, taken off the arguments.
// False, once the reason is on stderr, when the app's folder cannot serve:
// none of its instances can be running there.
bool take_flatpak_option(std::vector<std::string>& argv) {
    if (argv.empty() || argv[0] != "--flatpak") return true;
    if (argv.size() < 2 || argv[1].empty()) throw UsageError("--flatpak takes an APP_ID");
    lk_core::Outcome<std::unique_ptr<Transport>> transport = flatpak_app_transport(argv[1]);
    argv.erase(argv.begin(), argv.begin() + 2);
    if (!transport) {
        fail(transport.reason());
        return false;
    }
    flatpak_transport() = std::move(*transport);
    return true;
}

int run(std::vector<std::string> argv) {
    if (!take_flatpak_option(argv)) {
        // The erased option leaves the command first.
        return !argv.empty() && argv[0] == "launch" ? kExitLaunchNotTaken : kExitNoPrimary;
    }
    if (argv.empty()) throw UsageError("no command given");
    const std::string& command = argv[0];
    if (command == "--help" || command == "-h") {
        std::printf("%s%s", kUsage, kHelp);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("lonekeep %s\n", LONEKEEP_VERSION);
        return kExitOk;
    }
    std::vector<std::string> arguments(argv.begin() + 1, argv.end());
    // launch passes everything after its "--" on untouched.
    if (command == "launch") return run_launch(arguments);
    // send's own options come first, before any "--".
    const SendOptions send_options = command == "send" ? take_send_options(arguments) : SendOptions{};
    const std::vector<std::string> args = operands(arguments);
    if (command == "send") return run_send(send_options, args);
    if (command == "focus") return run_focus(args);
    if (command == "activate") return run_activate(args);
    if (command == "status") return run_status(args);
    throw UsageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(lk_platform::program_arguments(argc, argv));
    } catch (const UsageError& error) {
        fail(error.message() + " (try 'lonekeep --help')");
        return kExitUsage;
    } catch (const std::exception& error) {
        fail(error.what());
        return kExitFailure;
    }
}
