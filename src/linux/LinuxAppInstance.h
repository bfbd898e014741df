// Internal to Lonekeep, not API: the instance object on Linux, whose lock is
// an flock() on a file in /tmp.
#pragma once

#include <memory>
#include <string>

#include "AppInstance.h"
#include "LockKeeper.h"

class LinuxAppInstance : public AppInstance {
public:
    LinuxAppInstance() = default;
    // Who made the folder of the lock file: the system (/tmp, a sandbox's
    // folder), or this library, which makes it private to the user when an
    // instance starts and removes it when it is left empty.
    enum class Folder { given,
                        made_here };
    // An instance whose lock file lives in lock_folder instead of /tmp.
    explicit LinuxAppInstance(std::string lock_folder, Folder kind = Folder::given);
    LinuxAppInstance(const LinuxAppInstance&) = delete;
    LinuxAppInstance& operator=(const LinuxAppInstance&) = delete;

    void init(const char* app_handle) override;
    void release() override;
    void FocusWindow(const wchar_t* window_name) override;
    int get_process_id() override;
    ~LinuxAppInstance() override;
    bool meeting_place_taken() const override { return place_taken_; }

    // FocusWindow's work: true when one of the ways of raising the window
    // succeeded, within about five seconds in any case.
    bool raise_window(const wchar_t* window_name);

    // "/tmp/<name>.lock" for a name without '/' that fits in a file name.
    // Any other name maps to a file in /tmp of its own: '%' and '/' escaped
    // as %25 and %2F, cut to fit, and a hash of the whole name appended.
    static std::string lock_file_path(const std::string& app_handle);
    // The same file name in another folder.
    static std::string lock_file_path_in(const std::string& folder, const std::string& app_handle);

    int lock_fd = -1;
    std::string app_handle;

private:
    // Takes the lock on lock_fd, the file at path; true when this process
    // is primary.
    bool take_lock(const std::string& path);
    // The keeper's work: a new lock file at path when this primary's is gone.
    bool mend_lock_file(const std::string& path);
    // The lock file at path, opened (created) for locking; makes the folder
    // first when it is this library's, again if a primary that released
    // removed it. -1 when there is none to be had, with taken set when that
    // is another user's doing.
    int open_lock_file(const std::string& path, bool& taken) const;

    std::string lock_folder_ = "/tmp";
    Folder folder_kind_ = Folder::given;
    bool place_taken_ = false;
    std::unique_ptr<LockKeeper> keeper_;
};
