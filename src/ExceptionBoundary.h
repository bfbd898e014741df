// How exceptions leave the C entry points.
//
// libLonekeep.so may carry a private copy of the C++ runtime. An exception
// thrown under that copy and caught by a C++ program under its own would be
// caught, but the program's runtime would count a caught exception that it
// never saw thrown (std::uncaught_exceptions() reads -1 from then on), and
// could free the exception's memory into the wrong allocator. So each entry
// point that can fail runs its work through pass_out, which raises a
// standard exception again through the calling program's runtime.
#pragma once

#include <exception>

// When the process's C++ runtime is not the one this code was linked with,
// and error is of one of the standard exception types, throws a copy of it
// through that runtime (a std::system_error with the caller's error
// categories). Otherwise returns.
void throw_in_callers_runtime(const std::exception& error);

// Runs body and returns its result. body must not call code of the caller
// (a callback): the caller's exceptions belong to its runtime already.
template <typename Body>
auto pass_out(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& error) {
        throw_in_callers_runtime(error);
        throw;
    }
}
