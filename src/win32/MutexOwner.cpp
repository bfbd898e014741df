#include "MutexOwner.h"

#include <system_error>

#include "PipeSecurity.h"

namespace lk_win32 {

MutexOwner::MutexOwner(const std::wstring& name)
    : release_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      decided_event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!release_event_ || !decided_event_) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEvent");
    }
    owner_ = std::thread(&MutexOwner::hold, this, name);
    ::WaitForSingleObject(decided_event_.get(), INFINITE);
    if (outcome_ != Outcome::acquired) owner_.join();
}

MutexOwner::~MutexOwner() {
    ::SetEvent(release_event_.get());
    if (owner_.joinable()) owner_.join();
}

// Runs on the owner thread: decides, then holds the mutex until released.
void MutexOwner::hold(const std::wstring& name) {
    UniqueHandle mutex;
    try {
        OwnerOnlySecurity security;
        // Not acquired on creation: an existing mutex ignores the request,
        // and the wait below treats both cases alike.
        mutex = UniqueHandle(::CreateMutexW(security.attributes(), FALSE, name.c_str()));
    } catch (const std::exception&) {
    }
    if (mutex) {
        const DWORD result = ::WaitForSingleObject(mutex.get(), 0);
        // WAIT_ABANDONED: the holder died holding it; the mutex is ours now.
        outcome_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED ? Outcome::acquired : Outcome::held;
    }
    ::SetEvent(decided_event_.get());
    if (outcome_ != Outcome::acquired) return;
    ::WaitForSingleObject(release_event_.get(), INFINITE);
    ::ReleaseMutex(mutex.get());
}

}  // namespace lk_win32
