#include "DispatchSignal.h"

#include <windows.h>

#include <system_error>

// A manual-reset event: it stays signalled until reset, so every wait in the
// application's loop sees it while requests wait, as a level-triggered
// descriptor would be seen by poll().
DispatchSignal::DispatchSignal() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (event_ == nullptr) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateEvent");
    }
}

DispatchSignal::~DispatchSignal() { ::CloseHandle(event_); }

void DispatchSignal::set_ready(bool ready) {
    if (ready == ready_) return;
    if (ready) {
        ::SetEvent(event_);
    } else {
        ::ResetEvent(event_);
    }
    ready_ = ready;
}
