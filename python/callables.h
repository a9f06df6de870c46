// Python callables as native handlers. Most handler types go through
// pybind11's own function converter, whose function objects take the
// interpreter lock whenever they are called, copied or destroyed. Request
// handlers receive a PayloadReader, and a reader only points at bytes that
// die when the handler returns; for them this file holds a callable whose
// reader reads a Payload that Python owns, so that a reader kept after the
// call never reads freed memory.
#pragma once

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

#include "core/payload.h"
#include "net/ws_server_wrapper.h"

namespace tamvix_python {

namespace py = pybind11;

// The server's connection handle as Python sees it: a weak reference that
// never keeps the connection alive.
struct WsConnectionHdlWrapper {
    Tamvix::net::connection_hdl hdl;
};

// A network thread has no Python thread state, and pybind11 gives such a
// thread a new one for each acquisition of the interpreter lock and
// destroys it afterwards. Destroying one frees its frame stack, an munmap
// that makes the kernel flush the TLB of every CPU the process runs on: a
// third of a Python server's time per request went there. So the first
// handler call on a thread that has no thread state gives it one, which
// the thread keeps until it ends; on Python's own threads this does nothing.
class ThreadStateKeeper {
public:
    static void keep() { thread_local ThreadStateKeeper keeper; }

private:
    ThreadStateKeeper() {
        if (PyGILState_GetThisThreadState() != nullptr) return;
        gil_state_ = PyGILState_Ensure();  // makes the thread state and takes the lock
        saved_ = PyEval_SaveThread();      // lets the lock go, keeps the state
    }
    ~ThreadStateKeeper() {
        // An interpreter that is gone or going away keeps what it has.
        if (saved_ == nullptr || !Py_IsInitialized() || Py_IsFinalizing()) return;
        PyEval_RestoreThread(saved_);
        PyGILState_Release(gil_state_);  // drops the state and the lock
    }

    PyGILState_STATE gil_state_{};
    PyThreadState* saved_ = nullptr;
};

// A handler for a network thread that keeps the thread's Python thread
// state (above) before it calls the Python-backed one. Empty stays empty.
template <typename R, typename... Args>
std::function<R(Args...)> keeping_thread_state(std::function<R(Args...)> handler) {
    if (!handler) return {};
    return [handler = std::move(handler)](Args... args) -> R {
        ThreadStateKeeper::keep();
        return handler(std::forward<Args>(args)...);
    };
}

// A strong reference to a Python object that native code may copy and drop
// on any thread: both take the interpreter lock.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(py::object object) : object_(std::move(object)) {}
    PyRef(const PyRef& other) {
        py::gil_scoped_acquire gil;
        object_ = other.object_;
    }
    PyRef(PyRef&& other) noexcept = default;
    PyRef& operator=(PyRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;  // `other` drops the old reference, under the lock
    }
    ~PyRef() {
        if (!object_) return;
        py::gil_scoped_acquire gil;
        object_ = py::object();
    }

    explicit operator bool() const { return static_cast<bool>(object_); }
    const py::object& get() const { return object_; }

private:
    py::object object_;
};

// A Python request handler; the caller holds the interpreter lock. The
// reader handed to Python reads a copy of the request's remaining bytes
// held by a Python Payload, which the reader keeps alive.
template <typename... Leading>
Tamvix::Payload call_request_handler(const py::object& handler, Tamvix::PayloadReader& reader, Leading&&... leading) {
    Tamvix::Payload rest;
    rest.parameters = reader.remaining_bytes();
    py::object payload = py::cast(std::move(rest));
    py::object python_reader = py::type::of<Tamvix::PayloadReader>()(payload);
    py::object result = handler(py::cast(std::forward<Leading>(leading))..., python_reader);
    // Moved out when nothing else refers to the result, copied otherwise.
    return std::move(result).template cast<Tamvix::Payload>();
}

// The two request handler types, told apart only by their arguments. Each
// holds the callable; None gives an empty handler.
struct ServerRequestCallable {
    PyRef handler;
};
struct ClientRequestCallable {
    PyRef handler;
};

}  // namespace tamvix_python

namespace pybind11::detail {

// Accepts a callable (or None) and shows in signatures exactly as the
// function converter would for Callable[[ConnectionHdl, PayloadReader], Payload].
template <typename Holder, typename... Args>
struct request_callable_caster {
    bool load(handle source, bool convert) {
        if (source.is_none()) return convert;  // an empty handler
        if (!PyCallable_Check(source.ptr())) return false;
        value.handler = tamvix_python::PyRef(reinterpret_borrow<object>(source));
        return true;
    }
    PYBIND11_TYPE_CASTER(Holder, const_name("Callable[[") + concat(make_caster<Args>::name...) + const_name("], ") +
                                     make_caster<Tamvix::Payload>::name + const_name("]"));
};

template <>
struct type_caster<tamvix_python::ServerRequestCallable>
    : request_callable_caster<tamvix_python::ServerRequestCallable, tamvix_python::WsConnectionHdlWrapper,
                              Tamvix::PayloadReader> {};

template <>
struct type_caster<tamvix_python::ClientRequestCallable>
    : request_callable_caster<tamvix_python::ClientRequestCallable, Tamvix::PayloadReader> {};

}  // namespace pybind11::detail
