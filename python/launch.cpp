// Forwarded launches for Python: Lonekeep.forward_launch,
// Lonekeep.set_launch_handler and Lonekeep.Launch. Arguments, the working
// directory and the environment are bytes on the wire; Python sees them as
// str through the file system encoding with surrogateescape, so undecodable
// bytes round-trip.
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LaunchFront.h"
#include "LaunchServe.h"
#include "Lonekeep.h"
#include "ModuleSupport.h"

namespace py = pybind11;

namespace {

py::str decoded(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// str through the file system encoding (surrogateescape), or bytes as they are.
std::string encoded(const py::handle& value, const char* what) {
    if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
    if (!py::isinstance<py::str>(value)) throw py::type_error(std::string(what) + " must be str or bytes");
    const py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(value.ptr()));
    if (!bytes) throw py::error_already_set();
    return bytes.cast<std::string>();
}

// One launch as Python holds it: a copy of what it carries, readable after
// the finish, and the library's handle until then. A Launch collected
// unfinished ends the launch for the secondary (-1) instead of leaving it
// waiting forever.
class PyLaunch {
public:
    explicit PyLaunch(LKLaunch* launch) : launch_(launch) {
        for (const std::string& arg : launch->data.argv) argv_.append(decoded(arg));
        cwd_ = decoded(launch->data.cwd);
        for (const std::string& entry : launch->data.environment) {
            const size_t equals = entry.find('=', 1);
            if (equals == std::string::npos) continue;
            environ_[decoded(entry.substr(0, equals))] = decoded(entry.substr(equals + 1));
        }
    }
    ~PyLaunch() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (launch_ != nullptr) lk_launch::abandon(launch_);
    }
    PyLaunch(const PyLaunch&) = delete;
    PyLaunch& operator=(const PyLaunch&) = delete;

    py::list argv() const { return argv_; }
    py::str cwd() const { return cwd_; }
    py::dict environ() const { return environ_; }
    bool finished() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return launch_ == nullptr;
    }

    void print(const py::handle& text, lk_launch::Kind stream) {
        const std::string bytes = encoded(text, "text");
        const py::gil_scoped_release without_gil;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (launch_ == nullptr) throw std::logic_error("the launch is finished");
        lk_launch::print(*launch_, stream, bytes);
    }

    void finish(int status) {
        const py::gil_scoped_release without_gil;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (launch_ == nullptr) throw std::logic_error("the launch is finished");
        lk_launch::finish(launch_, status);
        launch_ = nullptr;
    }

private:
    std::mutex mutex_;
    LKLaunch* launch_;
    py::list argv_;
    py::str cwd_;
    py::dict environ_;
};

std::mutex g_handler_mutex;
// Guarded by g_handler_mutex; touched with the interpreter lock. Never
// destroyed: its destructor would run after the interpreter has ended.
py::object& g_handler = *new py::object;

// Runs where request callbacks run. A handler that raises is reported, and
// a launch it left unfinished ends with status 1.
void launch_trampoline(LKLaunch* launch) {
    std::shared_ptr<PyLaunch> held;
    const bool returned = lk_python::run_library_callback("the launch handler", [&] {
        py::object handler;
        {
            const std::lock_guard<std::mutex> lock(g_handler_mutex);
            handler = g_handler;
        }
        held = std::make_shared<PyLaunch>(launch);
        if (!handler || handler.is_none()) {
            held->finish(1);
            return;
        }
        handler(held);
    });
    if (!returned && held && !held->finished()) {
        const py::gil_scoped_acquire gil;
        held->finish(1);
    }
    const py::gil_scoped_acquire gil;
    held.reset();
}

void set_launch_handler(const py::object& handler) {
    if (!handler.is_none() && !PyCallable_Check(handler.ptr())) throw py::type_error("the handler must be callable");
    py::object previous;
    {
        const std::lock_guard<std::mutex> lock(g_handler_mutex);
        previous = g_handler;
        g_handler = handler;
    }
    previous = py::object();
    // The library takes the watcher's lock, which the dispatcher holds while
    // it waits for the interpreter lock.
    const py::gil_scoped_release without_gil;
    LK_set_launch_handler(handler.is_none() ? nullptr : launch_trampoline);
}

int py_forward_launch(const py::object& argv, int timeout_ms) {
    const py::object args = argv.is_none() ? py::module_::import("sys").attr("argv") : argv;
    std::vector<std::string> bytes;
    for (const py::handle& arg : args) bytes.push_back(encoded(arg, "each argument"));
    // What Python printed before comes before what the primary prints.
    lk_python::flush_python_streams();
    int status = -1;
    lk_python::run_blocking_call([&] { status = ::forward_launch(std::move(bytes), timeout_ms); });
    return status;
}

}  // namespace

namespace lk_python {

void add_launch_bindings(py::module_& m) {
    py::class_<PyLaunch, std::shared_ptr<PyLaunch>>(
        m, "Launch", "A launch forwarded by a secondary, from the launch handler to finish().")
        .def_property_readonly("argv", &PyLaunch::argv, "The secondary's arguments, argv[0] included.")
        .def_property_readonly("cwd", &PyLaunch::cwd, "The secondary's working directory.")
        .def_property_readonly("environ", &PyLaunch::environ, "The secondary's environment (a copy).")
        .def(
            "print", [](PyLaunch& self, const py::object& text) { self.print(text, lk_launch::Kind::out); },
            py::arg("text"), "Writes text to the secondary's stdout.")
        .def(
            "printerr", [](PyLaunch& self, const py::object& text) { self.print(text, lk_launch::Kind::err); },
            py::arg("text"), "Writes text to the secondary's stderr.")
        .def("finish", &PyLaunch::finish, py::arg("status"),
             "Ends the launch: the secondary's forward_launch returns status (modulo 256).");
    m.def("forward_launch", &py_forward_launch, py::arg("argv") = py::none(), py::arg("timeout_ms") = -1,
          "In a secondary: forwards argv (default sys.argv), the working directory and the environment to the "
          "primary and shows its output. Returns the primary's exit status (0-255), -1 when no primary took the "
          "launch in time or it ended unfinished, -2 when the primary does not handle launches.");
    m.def("set_launch_handler", &set_launch_handler, py::arg("handler"),
          "In the primary: handler(launch) takes every forwarded launch; None removes it.");
}

}  // namespace lk_python
