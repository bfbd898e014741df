#include <windows.h>

#include <system_error>

#include "MutexOwner.h"
#include "ObjectNames.h"
#include "WindowFocus.h"
#include "WindowsAppInstance.h"

WindowsAppInstance::WindowsAppInstance() = default;

WindowsAppInstance::~WindowsAppInstance() = default;

void WindowsAppInstance::init(const char* name) {
    app_handle = name;
    try {
        mutex_owner_ = std::make_unique<lk_win32::MutexOwner>(lk_win32::mutex_name(app_handle));
    } catch (const std::system_error&) {
        mutex_owner_.reset();
    }
    // As on Linux, an instance that can have no lock at all counts as
    // primary: it must not quit because the system is short of something.
    is_primary = !mutex_owner_ || mutex_owner_->outcome() != lk_win32::MutexOwner::Outcome::held;
}

void WindowsAppInstance::release() { mutex_owner_.reset(); }

void WindowsAppInstance::FocusWindow(const wchar_t* window_name) { raise_window(window_name); }

bool WindowsAppInstance::raise_window(const wchar_t* window_name) {
    if (window_name == nullptr || *window_name == L'\0') return false;
    return lk_desktop::raise_window_titled(window_name);
}

int WindowsAppInstance::get_process_id() { return static_cast<int>(::GetCurrentProcessId()); }
