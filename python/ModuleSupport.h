// What the module's files share beyond pybind11: the ways bindings.cpp runs
// a blocking library call and a Python callable the library calls back.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace lk_python {

// Runs call as every blocking call of the module runs (bindings.cpp's
// BlockingCall): without the interpreter lock, through the gate a release
// waits on, and on the main thread on a thread of its own while the signal
// handlers run; what a handler raised is raised here once call returned.
// False when a release was under way and call did not run.
bool run_blocking_call(const std::function<void()>& call);

// Runs body, which calls Python, from a library callback: takes the
// interpreter lock; what body raises is reported on stdout as "[Lonekeep
// Python] Error in <what>:", or, in loop dispatch, SystemExit and
// KeyboardInterrupt end the dispatch call and are raised there. True when
// body returned normally.
bool run_library_callback(const std::string& what, const std::function<void()>& body);

// Flushes sys.stdout and sys.stderr, ignoring failures.
void flush_python_streams();

// Adds forward_launch, set_launch_handler and Launch (launch.cpp).
void add_launch_bindings(pybind11::module_& m);

}  // namespace lk_python
