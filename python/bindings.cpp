// The Python module Lonekeep: the C entry points for Python callers, and
// the bridge that lets the library's plain function callbacks run Python
// callables.
//
// Lock order, everywhere: the watcher's lock (inside the library), then the
// interpreter lock, then g_callback_mutex. The library-call gate below is
// waited for only without the interpreter lock, and never by the dispatcher.
// The dispatcher thread holds the watcher's lock while a trampoline waits for
// the interpreter lock, so every function below that reaches the watcher's
// lock releases the interpreter lock for that call. LK_dispatch_pending does
// so too: the library takes its lock, and the trampolines take the
// interpreter lock back on the same thread. g_callback_mutex is held only
// around a map operation: never across a library call or a Python call, and
// references taken out of the state are dropped only after it is released,
// because dropping the last one can run arbitrary Python code.
#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "CallGate.h"
#include "IPCWatcher.h"
#include "Lonekeep.h"
#include "ModuleSupport.h"
#include "WaitingSends.h"
#include "utf8.h"
#include "utils.h"

namespace py = pybind11;

namespace {

// A text argument as Python passed it: a str, or for names and handles also
// bytes or a bytearray. Converting it is left to the function, which can
// name itself and the argument when a str has no UTF-8 form.
struct TextArgument {
    py::object value;
};
struct StrArgument {
    py::object value;
};

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<TextArgument> {
    PYBIND11_TYPE_CASTER(TextArgument, const_name("str"));
    bool load(handle source, bool) {
        PyObject* object = source.ptr();
        if (object == nullptr ||
            !(PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object))) {
            return false;
        }
        value.value = reinterpret_borrow<py::object>(source);
        return true;
    }
};

template <>
struct type_caster<StrArgument> {
    PYBIND11_TYPE_CASTER(StrArgument, const_name("str"));
    bool load(handle source, bool) {
        if (!source || !PyUnicode_Check(source.ptr())) return false;
        value.value = reinterpret_borrow<py::object>(source);
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

// A str that Python cannot encode holds a lone surrogate (file names that
// are not UTF-8 arrive from sys.argv that way). Names the first one.
[[noreturn]] void raise_not_unicode(const char* function, const char* argument, PyObject* text) {
    const Py_ssize_t length = PyUnicode_GetLength(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(text, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            char detail[64];
            std::snprintf(detail, sizeof detail, "lone surrogate U+%04X at index %zd",
                          static_cast<unsigned>(c), i);
            throw std::runtime_error(std::string(function) + ": " + argument +
                                     " is not valid Unicode text (" + detail + ")");
        }
    }
    throw std::runtime_error(std::string(function) + ": " + argument + " is not valid Unicode text");
}

// The UTF-8 bytes of a str, or the bytes of bytes and bytearray as they are.
std::string utf8_from(const char* function, const char* argument, const py::object& value) {
    PyObject* object = value.ptr();
    if (PyBytes_Check(object)) return std::string(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
    if (PyByteArray_Check(object)) {
        return std::string(PyByteArray_AS_STRING(object), PyByteArray_GET_SIZE(object));
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        raise_not_unicode(function, argument, object);
    }
    return std::string(utf8, static_cast<size_t>(size));
}

void ipc_msg_trampoline_c(const IPCMsgData* msg_data_c);
void app_on_quit_trampoline_c();

// The module-level state. The containers that hold Python references are
// allocated once and never destroyed: their destructors would run after the
// interpreter has finalised (or during std::exit on the quit path) and drop
// references into a dead interpreter. The exit hook empties them instead.
py::object& g_on_quit_callback_py = *new py::object();
std::map<std::string, py::object>& g_ipc_msg_callbacks_py = *new std::map<std::string, py::object>();
std::map<int, std::string> g_msg_id_to_handle_map;
std::map<int, py::object>& g_active_ipc_msg_objects = *new std::map<int, py::object>();
std::mutex g_callback_mutex;

// Keeps the library's release from overlapping the calls that other threads
// make into it with the interpreter lock released (LK_register_msg,
// LK_unregister_msg, LK_send_msg_request, LK_focus_window). A release
// closes the gate and waits for the calls in
// flight to get the interpreter lock back and leave; calls that come while
// it is closed do nothing, as they would once the library is released. This
// matters at interpreter exit, when the exit hook releases a library the
// program never released itself: daemon threads still register and
// unregister then, and would use a watcher that is being destroyed, or come
// back for the interpreter lock after finalisation has begun, which ends
// their thread by unwinding through frames that may not be unwound. A
// release drains it without the interpreter lock: the calls in flight need
// that lock to leave.
lk_core::CallGate g_library_gate;

// One call through the gate; leaves it when the call's scope ends, after the
// interpreter lock is held again.
class GatedCall {
public:
    GatedCall() : entered_(g_library_gate.enter()) {}
    ~GatedCall() {
        if (entered_) g_library_gate.leave();
    }
    GatedCall(const GatedCall&) = delete;
    GatedCall& operator=(const GatedCall&) = delete;
    explicit operator bool() const { return entered_; }

private:
    bool entered_;
};

// Stores value under key and hands back what was there, for the caller to
// drop once g_callback_mutex is released.
template <typename Key>
py::object replace_entry(std::map<Key, py::object>& map, const Key& key, py::object value) {
    py::object& slot = map[key];
    py::object previous = std::move(slot);
    slot = std::move(value);
    return previous;
}

template <typename Key>
py::object take_entry(std::map<Key, py::object>& map, const Key& key) {
    const auto it = map.find(key);
    if (it == map.end()) return py::object();
    py::object taken = std::move(it->second);
    map.erase(it);
    return taken;
}

// A str without a UTF-8 form raises RuntimeError before the C library sees
// anything. Python's UTF-8 encoder emits only well-formed text, so decoding
// cannot fail after it.
std::wstring wide_from_str(const char* function, const char* argument, const py::object& text) {
    std::wstring wide;
    lk_utf8::decode(utf8_from(function, argument, text), wide);
    return wide;
}

// A handle sent as bytes need not be UTF-8; the report shows such bytes
// escaped rather than failing to report at all.
py::str printable_handle(const std::string& handle) {
    PyObject* text = PyUnicode_DecodeUTF8(handle.data(), static_cast<Py_ssize_t>(handle.size()),
                                          "backslashreplace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// Prints a report of a callable's failure to sys.stdout: the header line,
// then the error's description. Nothing may escape to the library, so a
// report that cannot be printed is dropped.
template <typename PrintHeader>
void report_callback_error(PrintHeader print_header, const char* description) {
    try {
        print_header();
        py::print(description);
    } catch (const std::exception&) {
        PyErr_Clear();
    }
}

// The library ends the process without Python's shutdown on the quit path,
// so anything still buffered in sys.stdout or sys.stderr would be lost.
void flush_python_streams() {
    for (const char* name : {"stdout", "stderr"}) {
        try {
            const py::object stream = py::module_::import("sys").attr(name);
            if (!stream.is_none()) stream.attr("flush")();
        } catch (const std::exception&) {
            PyErr_Clear();
        }
    }
}

class PyIPCMsg {
public:
    PyIPCMsg() = default;
    // c_msg_struct borrows msg_handle_copy's storage: no copies.
    PyIPCMsg(const PyIPCMsg&) = delete;
    PyIPCMsg& operator=(const PyIPCMsg&) = delete;

    void setup_internal(const std::string& handle_str, const py::function& callback_fn_py);
    int get_msg_id() const { return c_msg_struct.msg_id; }
    const char* get_msg_handle_c_str() const { return c_msg_struct.msg_handle; }

    IPCMsg c_msg_struct{0, nullptr, nullptr};
    std::string msg_handle_copy;
};

void PyIPCMsg::setup_internal(const std::string& handle_str, const py::function& callback_fn_py) {
    msg_handle_copy = handle_str;
    c_msg_struct.msg_handle = msg_handle_copy.c_str();
    c_msg_struct.callback = ipc_msg_trampoline_c;

    py::object replaced_callback;
    {
        std::lock_guard<std::mutex> lock(g_callback_mutex);
        replaced_callback = replace_entry(g_ipc_msg_callbacks_py, msg_handle_copy, callback_fn_py);
    }
    replaced_callback = py::object();

    LK_create_IPCMsg(&c_msg_struct, msg_handle_copy.c_str(), ipc_msg_trampoline_c);
    if (c_msg_struct.msg_id != 0) {
        std::lock_guard<std::mutex> lock(g_callback_mutex);
        g_msg_id_to_handle_map[c_msg_struct.msg_id] = msg_handle_copy;
    }
}

py::object callable_for_handle(const std::string& handle) {
    std::lock_guard<std::mutex> lock(g_callback_mutex);
    const auto it = g_ipc_msg_callbacks_py.find(handle);
    return it == g_ipc_msg_callbacks_py.end() ? py::object() : it->second;
}

// A handle registered as bytes need not be UTF-8: such bytes arrive as the
// str that os.fsdecode would make of them, so the callable still runs.
py::str handle_as_str(const char* handle) {
    PyObject* text = PyUnicode_DecodeUTF8(handle, static_cast<Py_ssize_t>(std::strlen(handle)), "surrogateescape");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

py::dict request_as_dict(const IPCMsgData& request) {
    py::dict dict;
    dict["msg_handle"] = handle_as_str(request.msg_handle);
    if (request.msg_data != nullptr) {
        dict["msg_data"] = py::str(public_platform_wchar_to_utf8_string(request.msg_data));
    } else {
        dict["msg_data"] = py::none();
    }
    return dict;
}

// Set by LK_dispatch_pending for the callables it runs on its thread. In
// loop dispatch the program's own loop runs the callables, so SystemExit or
// KeyboardInterrupt from one of them must end that loop as it would anywhere
// else in the program: it is kept here, the dispatch call returns after the
// callable (the requests after it stay queued) and raises it.
struct LoopDispatchExit {
    std::optional<py::error_already_set> error;
};
thread_local LoopDispatchExit* t_loop_dispatch_exit = nullptr;

bool ends_the_program(py::error_already_set& error) {
    return error.matches(PyExc_SystemExit) || error.matches(PyExc_KeyboardInterrupt);
}

// Runs on the library's dispatcher thread, with the watcher's lock held, or
// in loop dispatch on the thread that called LK_dispatch_pending.
void ipc_msg_trampoline_c(const IPCMsgData* msg_data_c) {
    if (msg_data_c == nullptr || msg_data_c->msg_handle == nullptr) return;
    const std::string msg_handle_str(msg_data_c->msg_handle);

    py::gil_scoped_acquire gil;
    try {
        const py::object python_callback = callable_for_handle(msg_handle_str);
        if (!python_callback || python_callback.is_none()) return;
        python_callback(request_as_dict(*msg_data_c));
    } catch (py::error_already_set& error) {
        if (t_loop_dispatch_exit != nullptr && ends_the_program(error)) {
            t_loop_dispatch_exit->error.emplace(std::move(error));
            IPCWatcher::end_dispatch_after_current_callback();
            return;
        }
        report_callback_error(
            [&] {
                py::print("[Lonekeep Python] Error in IPC callback for handle '",
                          printable_handle(msg_handle_str), "':");
            },
            error.what());
    } catch (const std::exception& error) {
        report_callback_error(
            [&] {
                py::print("[Lonekeep Python] Error in IPC callback for handle '",
                          printable_handle(msg_handle_str), "':");
            },
            error.what());
    } catch (...) {
        PyErr_Clear();
    }
}

// Runs inside the module's LK_init, on its thread, which holds the
// interpreter lock already; the library ends the process right after.
void app_on_quit_trampoline_c() {
    py::gil_scoped_acquire gil;
    try {
        py::object callback;
        {
            std::lock_guard<std::mutex> lock(g_callback_mutex);
            callback = g_on_quit_callback_py;
        }
        if (callback && !callback.is_none()) callback();
    } catch (const std::exception& error) {
        report_callback_error([] { py::print("[Lonekeep Python] Error in on_quit_callback:"); },
                              error.what());
    } catch (...) {
        PyErr_Clear();
    }
    flush_python_streams();
}

void lk_init(const TextArgument& app_handle_text, const py::function& on_quit_callback, bool quit_immediate) {
    const std::string app_handle = utf8_from("LK_init", "app_handle", app_handle_text.value);
    py::object previous;
    {
        std::lock_guard<std::mutex> lock(g_callback_mutex);
        previous = std::move(g_on_quit_callback_py);
        g_on_quit_callback_py = on_quit_callback;
    }
    previous = py::object();
    LK_init(app_handle.c_str(), app_on_quit_trampoline_c, quit_immediate);
}

// reopen is false only for the exit hook: after it, the interpreter ends.
void release_library(bool reopen) {
    {
        // Joins the dispatcher, which may be waiting for the interpreter lock.
        py::gil_scoped_release without_gil;
        // Waits for answers in other threads end first: they hold the gate.
        const lk_reply::WaitingSendsClosed no_waiting_sends;
        g_library_gate.close_and_drain();
        LK_release();
        if (reopen) g_library_gate.reopen();
    }
    py::object on_quit;
    std::map<std::string, py::object> callbacks;
    std::map<int, py::object> objects;
    {
        std::lock_guard<std::mutex> lock(g_callback_mutex);
        on_quit = std::move(g_on_quit_callback_py);
        callbacks.swap(g_ipc_msg_callbacks_py);
        g_msg_id_to_handle_map.clear();
        objects.swap(g_active_ipc_msg_objects);
    }
}

void lk_release() { release_library(true); }

void release_at_exit() { release_library(false); }

void after_fork_in_child() { g_library_gate.forget_other_threads_after_fork(); }

// The record comes as a pointer so that None arrives here, under every
// pybind11 release, and fails as the module's other errors do.
void lk_create_ipc_msg(PyIPCMsg* msg_obj, const TextArgument& msg_handle, const py::function& callback) {
    if (msg_obj == nullptr) {
        throw std::runtime_error("LK_create_IPCMsg: msg_obj must be a Lonekeep.IPCMsg, not None");
    }
    msg_obj->setup_internal(utf8_from("LK_create_IPCMsg", "msg_handle", msg_handle.value), callback);
}

void lk_register_msg(const py::object& msg_obj) {
    if (!py::isinstance<PyIPCMsg>(msg_obj)) {
        throw py::type_error("LK_register_msg: msg_obj must be an instance of Lonekeep.IPCMsg.");
    }
    auto& msg = msg_obj.cast<PyIPCMsg&>();
    const GatedCall call;
    if (!call) return;  // the library is being released
    {
        // Waits for the watcher's lock, which the dispatcher holds while a
        // trampoline waits for the interpreter lock.
        py::gil_scoped_release without_gil;
        LK_register_msg(&msg.c_msg_struct);
    }
    const int msg_id = msg.c_msg_struct.msg_id;
    if (msg_id == 0) return;
    // Keeps the object, and so the handle text the library's record points
    // to, alive while the registration stands.
    py::object replaced;
    std::lock_guard<std::mutex> lock(g_callback_mutex);
    replaced = replace_entry(g_active_ipc_msg_objects, msg_id, msg_obj);
}

void lk_unregister_msg(int msg_id) {
    const GatedCall call;
    if (!call) return;  // the library is being released and forgets everything
    std::string handle_to_remove;
    bool msg_was_active = false;
    {
        std::lock_guard<std::mutex> lock(g_callback_mutex);
        const auto it = g_msg_id_to_handle_map.find(msg_id);
        if (it != g_msg_id_to_handle_map.end()) {
            handle_to_remove = it->second;
            g_msg_id_to_handle_map.erase(it);
        }
        msg_was_active = g_active_ipc_msg_objects.count(msg_id) != 0;
    }
    {
        py::gil_scoped_release without_gil;
        LK_unregister_msg(msg_id);
    }
    // The object goes only now, after the library has dropped the record
    // that points into it.
    py::object removed_callback;
    py::object removed_object;
    std::lock_guard<std::mutex> lock(g_callback_mutex);
    if (!handle_to_remove.empty()) removed_callback = take_entry(g_ipc_msg_callbacks_py, handle_to_remove);
    if (msg_was_active) removed_object = take_entry(g_active_ipc_msg_objects, msg_id);
}

void lk_send_msg_request(const TextArgument& msg_handle_text, const py::object& msg_data) {
    const std::string msg_handle = utf8_from("LK_send_msg_request", "msg_handle", msg_handle_text.value);
    IPCMsgData request{msg_handle.c_str(), nullptr};
    std::wstring data;
    if (!msg_data.is_none()) {
        if (!py::isinstance<py::str>(msg_data)) {
            throw py::type_error("LK_send_msg_request: msg_data must be a Python string or None.");
        }
        data = wide_from_str("LK_send_msg_request", "msg_data", msg_data);
        request.msg_data = data.c_str();
    }
    const GatedCall call;
    if (!call) return;  // the library is being released
    // Waits up to a second for the queue of a primary that is starting:
    // other Python threads run meanwhile.
    py::gil_scoped_release without_gil;
    LK_send_msg_request(&request);
}

// Not gated: a callable may call LK_release from inside, and the gate would
// wait for this very call to leave.
int lk_get_dispatch_fd() {
    py::gil_scoped_release without_gil;
    return LK_get_dispatch_fd();
}

bool on_main_thread() {
    const py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// Runs the handlers of the signals that came, on the main thread; true, with
// the exception kept in raised, when one raised.
bool signal_handler_raised(std::optional<py::error_already_set>& raised) {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    raised.emplace();
    return true;
}

int lk_dispatch_pending() {
    LoopDispatchExit exit_request;
    LoopDispatchExit* const outer = t_loop_dispatch_exit;
    t_loop_dispatch_exit = &exit_request;
    int ran = 0;
    std::optional<py::error_already_set> raised;
    {
        const bool main_thread = on_main_thread();
        py::gil_scoped_release without_gil;
        // While this call waits for another thread's dispatch to end it holds
        // no gate, so signal handlers may run there and do anything.
        std::optional<lk_reply::InterruptCheck> signals;
        if (main_thread) signals.emplace([&raised] { return signal_handler_raised(raised); });
        ran = LK_dispatch_pending();
    }
    t_loop_dispatch_exit = outer;
    if (raised) {
        raised->restore();
        throw py::error_already_set();
    }
    if (exit_request.error) {
        exit_request.error->restore();
        exit_request.error.reset();
        throw py::error_already_set();
    }
    return ran;
}

// None or text; anything else raises TypeError naming the function.
std::optional<std::wstring> optional_text(const char* function, const char* argument, const py::object& text) {
    if (text.is_none()) return std::nullopt;
    if (!py::isinstance<py::str>(text)) {
        throw py::type_error(std::string(function) + ": " + argument + " must be a Python string or None.");
    }
    return wide_from_str(function, argument, text);
}

// A library call that blocks, run so that the program's signal handlers run
// while it blocks and may do anything: raise (Ctrl+C's KeyboardInterrupt),
// call sys.exit, or release the library.
//
// Python runs signal handlers only on the main thread, and only when asked.
// Asked inside the library's wait, a handler that releases would wait for
// the very call it runs in, which is counted in the gate and among the
// waiting sends. So on the main thread the call runs on a thread of its own,
// which enters the gate; the main thread, in no gate, waits for it without
// the interpreter lock and every kWaitCheckInterval runs the handlers of the
// signals that came. A handler that returns lets the call go on (an answer
// that comes later is not lost); one that releases ends it as a release
// ends every call in flight; one that raises ends it through the call's
// InterruptCheck, and the exception propagates once the call has returned.
// Elsewhere the call runs on the calling thread, through the gate, as any
// other call does.
template <typename Result>
class BlockingCall {
public:
    BlockingCall(std::function<Result()> call, Result when_released)
        : call_(std::move(call)), when_released_(std::move(when_released)) {}

    Result run() {
        if (!on_main_thread()) {
            // Leaves the gate only with the interpreter lock held again (see
            // g_library_gate).
            const GatedCall call;
            if (!call) return std::move(when_released_);
            py::gil_scoped_release without_gil;
            return call_();
        }
        std::thread worker([this] {
            const lk_reply::InterruptCheck interrupted([this] { return interrupted_.load(); });
            Result result = run_gated();
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = std::move(result);
            finished_ = true;
            finished_cv_.notify_all();
        });
        std::optional<py::error_already_set> raised;
        while (!wait_a_moment_for_result()) {
            if (!raised && PyErr_CheckSignals() != 0) {
                raised.emplace();
                interrupted_ = true;
            }
        }
        {
            py::gil_scoped_release without_gil;
            worker.join();
        }
        if (raised) {
            raised->restore();
            throw py::error_already_set();
        }
        return std::move(result_);
    }

private:
    Result run_gated() {
        const GatedCall call;
        if (!call) return std::move(when_released_);
        return call_();
    }

    bool wait_a_moment_for_result() {
        py::gil_scoped_release without_gil;
        std::unique_lock<std::mutex> lock(mutex_);
        return finished_cv_.wait_for(lock, lk_reply::kWaitCheckInterval, [this] { return finished_; });
    }

    std::function<Result()> call_;
    Result when_released_;
    std::atomic<bool> interrupted_{false};
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    Result result_{};
};

struct FreeReply {
    void operator()(wchar_t* reply) const { LK_free_reply(reply); }
};

// What LK_send_msg_request_wait gave; an answer nobody takes is freed.
struct WaitOutcome {
    int outcome = -1;
    std::unique_ptr<wchar_t, FreeReply> reply;
};

py::tuple lk_send_msg_request_wait(const TextArgument& msg_handle_text, const py::object& msg_data, int timeout_ms) {
    const std::string msg_handle = utf8_from("LK_send_msg_request_wait", "msg_handle", msg_handle_text.value);
    const std::optional<std::wstring> data = optional_text("LK_send_msg_request_wait", "msg_data", msg_data);
    IPCMsgData request{msg_handle.c_str(), data ? data->c_str() : nullptr};
    // Through the gate: a release ends the wait and waits for the call to
    // leave rather than destroy the watcher it sends through.
    const WaitOutcome waited = BlockingCall<WaitOutcome>(
                                   [&request, timeout_ms] {
                                       WaitOutcome outcome;
                                       wchar_t* reply = nullptr;
                                       outcome.outcome = LK_send_msg_request_wait(&request, timeout_ms, &reply);
                                       outcome.reply.reset(reply);
                                       return outcome;
                                   },
                                   WaitOutcome{})
                                   .run();
    if (!waited.reply) return py::make_tuple(waited.outcome, py::none());
    return py::make_tuple(waited.outcome, py::str(public_platform_wchar_to_utf8_string(waited.reply.get())));
}

void lk_reply_with(const py::object& text) {
    const std::optional<std::wstring> wide = optional_text("LK_reply", "text", text);
    LK_reply(wide ? wide->c_str() : nullptr);
}

void lk_reply_to(long ticket, const py::object& text) {
    const std::optional<std::wstring> wide = optional_text("LK_reply_to", "text", text);
    LK_reply_to(ticket, wide ? wide->c_str() : nullptr);
}

void lk_focus_window(const StrArgument& window_name) {
    const std::wstring title = wide_from_str("LK_focus_window", "window_name", window_name.value);
    // Asks the primary, then runs the desktop's tools and waits for them.
    BlockingCall<bool>(
        [&title] {
            LK_focus_window(title.c_str());
            return true;
        },
        false)
        .run();
}

int lk_activate_primary(int timeout_ms) {
    // Waits for the primary's answer, then perhaps for the desktop's tools.
    return BlockingCall<int>([timeout_ms] { return LK_activate_primary(timeout_ms); }, -1).run();
}

py::object msg_handle_of(const PyIPCMsg& self) {
    const char* handle = self.get_msg_handle_c_str();
    if (handle == nullptr) return py::none();
    return py::str(handle);
}

}  // namespace

namespace lk_python {

bool run_blocking_call(const std::function<void()>& call) {
    return BlockingCall<bool>(
               [&call] {
                   call();
                   return true;
               },
               false)
        .run();
}

bool run_library_callback(const std::string& what, const std::function<void()>& body) {
    py::gil_scoped_acquire gil;
    const auto report = [&what](const char* description) {
        report_callback_error([&] { py::print("[Lonekeep Python] Error in " + what + ":"); }, description);
    };
    try {
        body();
        return true;
    } catch (py::error_already_set& error) {
        if (t_loop_dispatch_exit != nullptr && ends_the_program(error)) {
            t_loop_dispatch_exit->error.emplace(std::move(error));
            IPCWatcher::end_dispatch_after_current_callback();
            return false;
        }
        report(error.what());
    } catch (const std::exception& error) {
        report(error.what());
    } catch (...) {
        PyErr_Clear();
    }
    return false;
}

void flush_python_streams() { ::flush_python_streams(); }

}  // namespace lk_python

PYBIND11_MODULE(Lonekeep, m) {
    m.doc() = "Python bindings for the Lonekeep C library";

    py::class_<PyIPCMsg>(m, "IPCMsg", "A message registration: a handle text and the callable run for it.")
        .def(py::init<>())
        .def_property_readonly("msg_id", &PyIPCMsg::get_msg_id, "Id assigned by LK_create_IPCMsg, 0 before.")
        .def_property_readonly("msg_handle", &msg_handle_of, "Handle text, None before LK_create_IPCMsg.");

    m.def("LK_init", &lk_init, py::arg("app_handle"), py::arg("on_quit_callback"),
          py::arg("quit_immediate"),
          "Takes the single-instance lock. A secondary with quit_immediate runs on_quit_callback "
          "and ends the process with status 0.");
    m.def("LK_release", &lk_release,
          "Releases the lock, stops the threads and forgets every registration.");
    m.def("LK_is_loaded", &LK_is_loaded, "True between a completed LK_init and LK_release.");
    m.def("LK_is_primary_instance", &LK_is_primary_instance, "True in the primary instance.");
    m.def("LK_create_IPCMsg", &lk_create_ipc_msg, py::arg("msg_obj"), py::arg("msg_handle"),
          py::arg("callback"),
          "Gives msg_obj an id and a handle; callback(dict) runs for requests with that handle.");
    m.def("LK_register_msg", &lk_register_msg, py::arg("msg_obj"),
          "Registers msg_obj with the library; the module keeps it alive until unregistered.");
    m.def("LK_unregister_msg", &lk_unregister_msg, py::arg("msg_id"),
          "Removes the registration with msg_id.");
    m.def("LK_send_msg_request", &lk_send_msg_request, py::arg("msg_handle"), py::arg("msg_data"),
          "In a secondary, hands the primary a request; one that is not delivered leaves one line on stderr.");
    m.def("LK_send_msg_request_wait", &lk_send_msg_request_wait, py::arg("msg_handle"), py::arg("msg_data"),
          py::arg("timeout_ms"),
          "In a secondary, hands the primary a request and waits for its answer (timeout_ms -1: as long "
          "as the primary lives); returns (1, text or None) when handled, (0, None) without a handler, "
          "(-1, None) otherwise. Releases the interpreter lock while it waits.");
    m.def("LK_reply", &lk_reply_with, py::arg("text"),
          "Inside a message callable: answers the request being handled with text (or None).");
    m.def("LK_defer_reply", &LK_defer_reply,
          "Inside a message callable: keeps the answer open and returns a ticket for LK_reply_to; 0 "
          "outside one.");
    m.def("LK_reply_to", &lk_reply_to, py::arg("ticket"), py::arg("text"),
          "Answers the request behind a ticket from LK_defer_reply, from any thread.");
    m.def("LK_get_process_id", &LK_get_process_id, "This process's id, or -1 before LK_init.");
    m.def("LK_focus_window", &lk_focus_window, py::arg("window_name"),
          "Asks the desktop to bring the window with this exact title to the front.");
    m.def("LK_activate_primary", &lk_activate_primary, py::arg("timeout_ms"),
          "In a secondary, asks the primary to present its window and raises it by the title the primary "
          "answers with; returns 1 when handled, 0 without a handler, -1 when no primary answered in time.");
    m.def("LK_get_dispatch_fd", &lk_get_dispatch_fd,
          "In the primary, a descriptor readable while requests wait; from the first call on, "
          "callables run only in LK_dispatch_pending. -1 when there is none.");
    m.def("LK_dispatch_pending", &lk_dispatch_pending,
          "Runs on this thread the callables of the requests waiting now; returns how many ran.");

    lk_python::add_launch_bindings(m);
    m.attr("ACTIVATION_HANDLE") = LK_ACTIVATION_HANDLE;
    m.attr("__version__") = "dev";

    // Stop the library while the interpreter still runs: otherwise the
    // library's own teardown, after finalisation, would join a dispatcher
    // thread that waits for (or holds) a dead interpreter's lock.
    py::module_::import("atexit").attr("register")(py::cpp_function(&release_at_exit));
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                           py::cpp_function(&after_fork_in_child));
}
