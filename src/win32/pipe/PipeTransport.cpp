#include "PipeTransport.h"

#include <windows.h>

#include <system_error>

#include "ObjectNames.h"
#include "UniqueHandle.h"
#include "WindowsAppInstance.h"
#include "WindowsIPCWatcher.h"
#include "utf8.h"

namespace {

std::string utf8_of(const std::wstring& text) {
    std::string out;
    lk_utf8::encode(text, out, lk_utf8::Flawed::replace, lk_utf8::Wide::utf16);
    return out;
}

// Only looks: opening the mutex neither creates nor acquires it.
PrimaryProbe::Lock look_at_mutex(const std::wstring& name) {
    const UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
    if (mutex) return PrimaryProbe::Lock::free;
    return ::GetLastError() == ERROR_ACCESS_DENIED ? PrimaryProbe::Lock::other_user : PrimaryProbe::Lock::missing;
}

// Whether the pipe has instances, listening or busy. Waiting for an instance
// does not connect to it, so the primary's receiver never sees the look.
bool pipe_exists(const std::wstring& name) {
    return ::WaitNamedPipeW(name.c_str(), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT;
}

const char* describe(PrimaryProbe::Lock lock) {
    switch (lock) {
    case PrimaryProbe::Lock::missing:
        return "missing";
    case PrimaryProbe::Lock::unreadable:
        return "cannot be read";
    case PrimaryProbe::Lock::other_user:
        return "belongs to another user";
    case PrimaryProbe::Lock::not_a_file:
        return "is not a lock";
    case PrimaryProbe::Lock::free:
        return "not held";
    case PrimaryProbe::Lock::held:
        return "held";
    }
    return "";
}

}  // namespace

const char* PipeTransport::kind() const { return "win32"; }

std::string PipeTransport::scope(const std::string&) const {
    try {
        return "Local\\ (session), user " + utf8_of(lk_win32::current_user_sid());
    } catch (const std::system_error&) {
        return "Local\\ (session)";
    }
}

std::unique_ptr<AppInstance> PipeTransport::make_instance() const { return std::make_unique<WindowsAppInstance>(); }

std::unique_ptr<IPCWatcher> PipeTransport::make_watcher(const char* app_name) const {
    return std::make_unique<WindowsIPCWatcher>(app_name);
}

std::string PipeTransport::lock_place(const std::string& app_name) {
    try {
        return utf8_of(lk_win32::mutex_name(app_name));
    } catch (const std::system_error&) {
        return std::string();
    }
}

void PipeTransport::remove_leftovers(const std::string&) {}

// A mutex cannot be asked whether it is held without trying to take it.
// The primary's pipe stands in: its receiver serves the pipe exactly while
// it holds the mutex.
PrimaryProbe PipeTransport::probe(const std::string& app_name) const {
    PrimaryProbe probe;
    probe.channel_name = "pipe";
    std::wstring mutex;
    std::wstring pipe;
    try {
        mutex = lk_win32::mutex_name(app_name);
        pipe = lk_win32::pipe_name(app_name);
    } catch (const std::system_error& error) {
        probe.lock = PrimaryProbe::Lock::unreadable;
        probe.lock_text = std::string("the user's names cannot be known: ") + error.what();
        return probe;
    }
    probe.lock_place = utf8_of(mutex);
    probe.lock = look_at_mutex(mutex);
    probe.channel_ready = pipe_exists(pipe);
    if (probe.lock == PrimaryProbe::Lock::free && probe.channel_ready) probe.lock = PrimaryProbe::Lock::held;
    probe.lock_text = probe.lock_place + ", " + describe(probe.lock);
    probe.channel_text = utf8_of(pipe) + (probe.channel_ready ? ", listening" : ", none");
    return probe;
}
