// How the library ends with the process on Windows: its exit handler in the
// program's C runtime, and what happens when the process ends without one.
#include <windows.h>

#include <atomic>

#include "FrontState.h"
#include "Platform.h"

namespace lk_platform {

namespace {

// The exit handler the front registered, run at most once: it is in the
// list of every C runtime loaded, and only one of them runs its list.
void (*g_exit_handler)() = nullptr;
std::atomic<bool> g_exit_handler_ran{false};

void run_exit_handler_once() {
    if (g_exit_handler_ran.exchange(true)) return;
    g_exit_handler();
}

// The registration function of each C runtime whose exit() runs a list for
// the whole process: msvcrt's _onexit, and the Universal CRT's _crt_atexit
// (the list an EXE's own atexit() joins; ucrtbased.dll is its debug build).
using OnExit = _onexit_t(__cdecl*)(_onexit_t);
using CrtAtExit = int(__cdecl*)(void(__cdecl*)());

template <typename Function>
Function exported(const wchar_t* module_name, const char* function_name) {
    const HMODULE module = ::GetModuleHandleW(module_name);
    if (module == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, function_name)));
}

int __cdecl run_exit_handler_for_onexit() {
    run_exit_handler_once();
    return 0;
}

void __cdecl run_exit_handler_for_crt_atexit() { run_exit_handler_once(); }

// Registered handlers point into this DLL: it stays loaded until the
// process ends, whatever FreeLibrary the program calls.
void pin_this_module() {
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<const wchar_t*>(&run_exit_handler_once), &self);
}

}  // namespace

// The program's exit() runs the handlers registered with the C runtime the
// program was built against, before its globals are destroyed and while
// every thread still runs. A DLL's own atexit() list runs only when the DLL
// is unloaded: at process end that is after the system has ended every other
// thread, too late to stop them. The library, built against msvcrt, cannot
// know which runtime the program uses (the Universal CRT, for programs built
// with MSVC), so the handler joins the list of each runtime loaded by now;
// LK_init, which registers it, runs after the program's runtime is loaded,
// whether the program loaded this DLL at start or later. The front
// registers one handler, once.
void call_at_exit(void (*handler)()) {
    g_exit_handler = handler;
    pin_this_module();
    for (const wchar_t* runtime : {L"msvcrt.dll", L"msvcr120.dll", L"msvcr110.dll", L"msvcr100.dll"}) {
        if (const auto on_exit = exported<OnExit>(runtime, "_onexit")) on_exit(run_exit_handler_for_onexit);
    }
    for (const wchar_t* runtime : {L"ucrtbase.dll", L"ucrtbased.dll"}) {
        if (const auto at_exit = exported<CrtAtExit>(runtime, "_crt_atexit")) at_exit(run_exit_handler_for_crt_atexit);
    }
}

}  // namespace lk_platform

// At process end without exit() (ExitProcess, abort(), and so an uncaught
// C++ exception) the system has ended every other thread before this DLL
// hears of it: the library's threads are gone, and the locks they held stay
// taken for ever. Joining them would wait for ever, so the front forgets its
// objects, and the system closes the mutex and the pipes; an exit handler
// that a C runtime would still run finds nothing to do. A DLL that
// FreeLibrary unloads (lpReserved null) was pinned by LK_init, or never ran.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        lk_platform::g_exit_handler_ran = true;
        abandon_front_state_at_process_end();
    }
    return TRUE;
}
