// Internal to Lonekeep, not API: the instance object on Windows. The lock
// is a named mutex (MutexOwner) in the session's Local\ namespace, private
// to the user.
#pragma once

#include <memory>
#include <string>

#include "AppInstance.h"

namespace lk_win32 {
class MutexOwner;
}

class WindowsAppInstance : public AppInstance {
public:
    WindowsAppInstance();
    WindowsAppInstance(const WindowsAppInstance&) = delete;
    WindowsAppInstance& operator=(const WindowsAppInstance&) = delete;

    void init(const char* app_handle) override;
    void release() override;
    void FocusWindow(const wchar_t* window_name) override;
    int get_process_id() override;
    ~WindowsAppInstance() override;

    // FocusWindow's work: true when the window became the foreground window.
    bool raise_window(const wchar_t* window_name);

    std::string app_handle;

private:
    std::unique_ptr<lk_win32::MutexOwner> mutex_owner_;
};
