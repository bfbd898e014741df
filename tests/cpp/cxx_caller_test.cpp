// A C++ program linked to libLonekeep.so, which may keep a private copy of
// the C++ runtime. An exception that passes out of an entry point must reach
// this program's handlers as if it had been thrown here, and an exception of
// this program's must pass through the library untouched. No exception is
// thrown before the first test: the program's unwinder must serve the
// library's exceptions even when it has never run.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Lonekeep.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (ok) return;
    std::printf("failed: %s\n", what);
    ++failures;
}

std::string unique_name(const char* role) {
    return std::string("lk-test-cxx-") + role + "-" + std::to_string(::getpid());
}

void library_exception_reaches_the_callers_handler() {
    LK_init(unique_name("primary").c_str(), nullptr, false);
    IPCMsg record{1000, nullptr, nullptr};  // filled by hand: no handle
    std::exception_ptr kept;
    try {
        LK_register_msg(&record);
        check(false, "an exception leaves LK_register_msg");
    } catch (const std::logic_error& error) {
        check(std::uncaught_exceptions() == 0, "nothing uncaught inside the handler");
        check(std::string(error.what()).find("msg_handle") != std::string::npos,
              "the message is kept");
        kept = std::current_exception();
    } catch (...) {
        check(false, "caught as std::logic_error");
    }
    check(std::uncaught_exceptions() == 0, "nothing uncaught after the handler");

    // The exception belongs to this program's runtime: it can be thrown
    // again from here and freed here.
    try {
        std::rethrow_exception(kept);
    } catch (const std::exception& error) {
        check(std::string(error.what()).find("msg_handle") != std::string::npos,
              "a kept exception throws again");
    }
    kept = nullptr;
    check(std::uncaught_exceptions() == 0, "nothing uncaught after the rethrow");
    LK_release();
}

[[noreturn]] void throwing_on_quit() { throw std::runtime_error("from the on-quit callback"); }

// The lock is held through a descriptor of this process's own, so LK_init
// finds another instance and runs the on-quit callback.
void callback_exception_passes_through_untouched() {
    const std::string name = unique_name("secondary");
    const std::string lock_path = "/tmp/" + name + ".lock";
    const int holder = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    check(holder != -1 && ::flock(holder, LOCK_EX) == 0, "the test holds the lock");
    try {
        LK_init(name.c_str(), throwing_on_quit, true);
        check(false, "the callback's exception leaves LK_init");
    } catch (const std::runtime_error& error) {
        check(std::string(error.what()) == "from the on-quit callback", "the callback's own exception");
    }
    check(std::uncaught_exceptions() == 0, "nothing uncaught after the callback's exception");
    LK_release();
    ::close(holder);
    ::unlink(lock_path.c_str());
}

// In a child that may start no thread (a user without privileges, whose
// process limit is 0), LK_init fails to start the primary's threads.
int start_without_threads() {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 2;
    try {
        LK_init(unique_name("no-threads").c_str(), nullptr, false);
        check(false, "an exception leaves LK_init");
    } catch (const std::system_error& error) {
        check(error.code() == std::errc::resource_unavailable_try_again,
              "the code compares equal to the caller's std::errc");
        check(&error.code().category() == &std::generic_category(), "the caller's category");
        check(std::string(error.what()) == error.code().message(), "the text is kept");
    }
    check(std::uncaught_exceptions() == 0, "nothing uncaught after the system error");
    LK_release();
    return failures;
}

void thread_failure_reaches_the_caller_as_its_system_error() {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const int child_failures = start_without_threads();
        std::fflush(stdout);
        ::_exit(child_failures);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child without threads");
}

}  // namespace

int main() {
    library_exception_reaches_the_callers_handler();
    callback_exception_passes_through_untouched();
    thread_failure_reaches_the_caller_as_its_system_error();
    if (failures == 0) std::puts("c++ caller test passed");
    return failures == 0 ? 0 : 1;
}
