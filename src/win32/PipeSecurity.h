// Internal to Lonekeep, not API: who may open an instance's pipe and mutex.
// Only the user who runs the primary: the objects carry a security descriptor
// that admits their owner alone, and a secondary checks that the pipe it
// reached belongs to its own user before it sends a request or reads an answer.
#pragma once

#include <windows.h>

#include <string>

#include "UniqueHandle.h"

namespace lk_win32 {

// "O:<user>D:P(D;;GA;;;NU)(A;;GA;;;<user>)": owned by this user, full access
// for this user only, refused to network logons of any user (as a second
// wall beside PIPE_REJECT_REMOTE_CLIENTS), and no rights inherited from above.
std::wstring owner_only_sddl(const std::wstring& user_sid);

// Security attributes built from owner_only_sddl for this process's user.
class OwnerOnlySecurity {
public:
    // Raises std::system_error when the descriptor cannot be built.
    OwnerOnlySecurity();
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    UniqueLocal<void> descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

// Whether the kernel object behind handle is owned by this process's user.
bool is_owned_by_this_user(HANDLE handle);

}  // namespace lk_win32
