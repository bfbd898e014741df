// Internal to Lonekeep, not API: owners of Win32 resources, a handle closed
// and LocalAlloc'd memory freed when their owner goes.
#pragma once

#include <windows.h>

#include <memory>
#include <utility>

class UniqueHandle {
public:
    UniqueHandle() = default;
    // Takes CreateFile's INVALID_HANDLE_VALUE and CreateEvent's NULL alike
    // as "no handle".
    explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_ != nullptr) ::CloseHandle(std::exchange(handle_, nullptr));
    }

private:
    HANDLE handle_ = nullptr;
};

// Memory that the system allocated with LocalAlloc for the caller: SID
// strings, security descriptors.
struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
template <typename T>
using UniqueLocal = std::unique_ptr<T, LocalFreeDeleter>;
