// What the front and the tool need of Linux besides the transport.
#include "Platform.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "ActivationRequest.h"
#include "LinuxAppInstance.h"
#include "StartupNotification.h"
#include "utf8.h"

namespace lk_platform {

namespace {

// The pid itself and not a flag: a forked child inherits this value but has another pid, so
// in_init_process() is false there. It is also false before remember_init_process() ran, as
// getpid() never returns 0.
std::atomic<pid_t> init_pid{0};
// Set once this process handed its DESKTOP_STARTUP_ID to the primary, whose
// window then ends the launch itself.
std::atomic<bool> startup_id_handed_over{false};

}  // namespace

int current_process_id() { return static_cast<int>(::getpid()); }

void remember_init_process() { init_pid = ::getpid(); }

bool in_init_process() { return init_pid == ::getpid(); }

std::wstring launch_token_payload() { return lk_activation::launch_token_payload(); }

// Only a startup id sets the flag; after a Wayland token this process still ends its own launch
// feedback.
void launch_token_handed_over() {
    if (lk_activation::token_is_startup_id()) startup_id_handed_over = true;
}

void end_launch_feedback() {
    if (!startup_id_handed_over) lk_startup::end_launch_feedback();
}

void end_handled_launch(const std::wstring& token) {
    std::string id;
    // A token that cannot be encoded ends no launch, since a mangled id would name none.
    if (lk_utf8::encode(token, id, lk_utf8::Flawed::fail) == lk_utf8::Step::ok) lk_startup::end_launch_feedback_of(id);
}

// Drops argv[0], so {"tool", "-v"} gives {"-v"}; argc must be at least 1.
std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::vector<std::string> launch_arguments(int argc, const char* const* argv) {
    std::vector<std::string> out;
    // Keeps argv[0], and a null entry becomes "" so that later arguments keep their positions.
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return out;
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> out;
    // environ itself is null after clearenv().
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) out.emplace_back(*entry);
    return out;
}

void call_at_exit(void (*handler)()) { std::atexit(handler); }

bool raise_window(const wchar_t* title) { return LinuxAppInstance().raise_window(title); }

// Returns "" when body ran through, so an exception whose what() is empty gets a text of its own.
// The forced-unwind handler has to stand before catch (...), which would otherwise swallow a
// thread's cancellation, and glibc ends the process for that.
std::string call_catching_exceptions(const std::function<void()>& body) {
    try {
        body();
        return std::string();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being cancelled: let it unwind
    } catch (const std::exception& error) {
        const std::string what = error.what();
        return what.empty() ? "an exception without a message" : what;
    } catch (...) {
        return std::string("an exception that is not a std::exception");
    }
}

}  // namespace lk_platform
