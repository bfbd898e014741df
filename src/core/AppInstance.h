// Internal to Lonekeep, not API: the instance object that holds the
// single-instance lock for an application name. A transport makes it
// (Transport::make_instance); each platform derives its own.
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
    // Whether init found the meeting place taken by another user (a file of
    // theirs, a link or a fifo where the lock belongs), so that this
    // instance's claim to be primary proves nothing. The front then chooses
    // the transport again, which now sees the squat too.
    virtual bool meeting_place_taken() const { return false; }

    bool is_primary = true;
};
