// Internal to Lonekeep, not API: the instance object that holds the
// single-instance lock for an application name.
#pragma once

#include <string>

class AppInstance {
public:
    // Virtual slot order is fixed: init, release, IsFirstInstance,
    // FocusWindow, get_process_id, then the destructor. Other builds of the
    // library and the tests rely on this layout, so a new virtual operation
    // goes after these, and none of these moves, changes or goes away.
    virtual void init(const char* app_handle) = 0;
    virtual void release() = 0;
    virtual bool IsFirstInstance() { return is_primary; }
    virtual void FocusWindow(const wchar_t* window_name) = 0;
    virtual int get_process_id() = 0;
    virtual ~AppInstance() = default;

    bool is_primary = true;
};

class LinuxAppInstance : public AppInstance {
public:
    LinuxAppInstance() = default;
    LinuxAppInstance(const LinuxAppInstance&) = delete;
    LinuxAppInstance& operator=(const LinuxAppInstance&) = delete;

    void init(const char* app_handle) override;
    void release() override;
    void FocusWindow(const wchar_t* window_name) override;
    int get_process_id() override;
    ~LinuxAppInstance() override;

    // FocusWindow's work: true when one of the ways of raising the window
    // succeeded, within about five seconds in any case.
    bool raise_window(const wchar_t* window_name);

    // "/tmp/<name>.lock" for a name without '/' that fits in a file name.
    // Any other name maps to a file in /tmp of its own: '%' and '/' escaped
    // as %25 and %2F, cut to fit, and a hash of the whole name appended.
    static std::string lock_file_path(const std::string& app_handle);

    int lock_fd = -1;
    std::string app_handle;
};
