// Python callables as native handlers. Each callable that native code
// holds lives in a HeldCallable, which belongs to the CallableOwner of the
// endpoint or stream that holds it, so that Python's cycle collector can
// see and break cycles such as a handler that refers to its own endpoint.
// A native function object made here can be copied and dropped on any
// thread; calling it, dropping its last copy, and everything the collector
// does take the interpreter lock. Request handlers receive a PayloadReader
// that reads a Payload Python owns, so that a reader kept after the call
// never reads freed memory.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cxxabi.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/payload.h"
#include "net/ws_server_wrapper.h"
#include "python/direct_calls.h"
#include "python/interpreter.h"

namespace tamvix_python {

namespace py = pybind11;

// The server's connection handle as Python sees it: a weak reference that
// never keeps the connection alive.
struct WsConnectionHdlWrapper {
    Tamvix::net::connection_hdl hdl;
};

class CallableOwner;
using CallableOwnerPtr = std::shared_ptr<CallableOwner>;

// One Python callable held by native code. Its reference is read, shown
// to the collector and dropped only under the interpreter lock; one let go
// on a thread that may no longer run Python is left to the process's end.
class HeldCallable {
public:
    HeldCallable(py::object callable, CallableOwnerPtr owner);  // under the lock
    ~HeldCallable();                                             // takes the lock
    HeldCallable(const HeldCallable&) = delete;
    HeldCallable& operator=(const HeldCallable&) = delete;

    // Empty once the collector has cleared the owner.
    const py::object& callable() const { return callable_; }

private:
    friend class CallableOwner;
    py::object callable_;
    const CallableOwnerPtr owner_;
};

// The callables that one endpoint or stream holds, for the collector: its
// traverse shows each reference once, its clear drops them all, and a
// handler whose callable was dropped does nothing when called.
class CallableOwner {
public:
    // Both under the interpreter lock.
    int traverse(visitproc visit, void* arg) const;
    void clear();

private:
    friend class HeldCallable;
    // Under the interpreter lock, and under mutex_ too: a callable let go
    // once Python may no longer run leaves without the interpreter lock.
    mutable std::mutex mutex_;
    std::set<HeldCallable*> held_;
};

// Turns a held callable into a native function object of one signature.
// `call(callable, args...)` runs under the interpreter lock.
template <typename Signature>
struct Holding;

template <typename R, typename... Args>
struct Holding<R(Args...)> {
    template <typename Call>
    static std::function<R(Args...)> make(std::shared_ptr<const HeldCallable> held, Call call) {
        return [held = std::move(held), call = std::move(call)](Args... args) -> R {
            // Once the interpreter finalises, no callback is entered: taking
            // the lock would end this thread.
            if (interpreter_closing()) {
                if constexpr (std::is_void_v<R>) return;
                else throw std::runtime_error("The interpreter is shutting down.");
            }
            HandlerLock lock;
            try {
                const py::object& callable = held->callable();
                if (!callable) {
                    if constexpr (std::is_void_v<R>) return;
                    else throw std::runtime_error("The handler was released.");
                }
                return call(callable, std::forward<Args>(args)...);
            } catch (abi::__forced_unwind&) {
                // The interpreter ends this thread inside the callback (it
                // finalised meanwhile): the lock is no longer this thread's.
                lock.disarm();
                throw;
            }
        };
    }

    // Hands the arguments over as they are; a result is converted back.
    static R call_plainly(const py::object& callable, Args... args) {
        if constexpr (std::is_void_v<R>) callable(std::move(args)...);
        else return callable(std::move(args)...).template cast<R>();
    }
};

// A native function object for the callable, held for `owner`; an empty
// one for None.
template <typename Signature, typename Call = decltype(&Holding<Signature>::call_plainly)>
std::function<Signature> hold(const CallableOwnerPtr& owner, py::object callable,
                              Call call = &Holding<Signature>::call_plainly) {
    if (!callable) return {};
    return Holding<Signature>::make(std::make_shared<const HeldCallable>(std::move(callable), owner),
                                    std::move(call));
}

// The owner of the callables that a stream holds: its handlers and, for a
// stream made from Python, its send function.
CallableOwnerPtr stream_callables(const Tamvix::Stream& stream);
// The same for a stream about to be made with send functions already held.
void adopt_stream_callables(const std::shared_ptr<Tamvix::Stream>& stream, CallableOwnerPtr owner);
// The owner of a stream's callables that only the given Python object keeps
// alive, or none when native code shares the stream: then the stream's
// callables are reachable from elsewhere (an endpoint's table, which shows
// them as its endpoint's own), and the collector must not count them as
// this object's.
CallableOwnerPtr stream_callables_if_sole_owner(const Tamvix::Stream& stream);
// The owner of a stream's callables, or none when it holds none.
CallableOwnerPtr known_stream_callables(const Tamvix::Stream& stream);

// A Python request handler; the caller holds the interpreter lock. The
// reader handed to Python reads a copy of the request's remaining bytes
// held by a Python Payload, which the reader keeps alive.
template <typename... Leading>
Tamvix::Payload call_request_handler(const py::object& handler, Tamvix::PayloadReader& reader, Leading&&... leading) {
    auto rest = std::make_unique<Tamvix::Payload>();
    rest->parameters = reader.remaining_bytes();
    const Tamvix::Payload& kept = *rest;
    py::object payload = adopt_object(std::move(rest));
    // Made here rather than through the class's constructor, which would
    // cost a call of the type and its overload resolution on every request.
    py::object python_reader = new_object(Tamvix::PayloadReader(kept));
    py::detail::keep_alive_impl(python_reader, payload);
    py::object result = call_directly(handler, new_object(std::forward<Leading>(leading))..., python_reader);
    // Moved out when nothing else refers to the result, copied otherwise.
    return std::move(result).template cast<Tamvix::Payload>();
}

// A callable argument of a registration, with the Python types of its
// arguments and result; None gives an empty callable.
template <typename Signature>
struct PyCallable {
    py::object callable;
};

// The deallocation of an object the collector tracks. It leaves the
// collector's lists first: deleting an endpoint lets the interpreter lock
// go while it waits for the network thread, and a collection on another
// thread meanwhile would otherwise find the object, with no references
// left, take it for garbage and deallocate it a second time.
inline void untracked_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    py::detail::pybind11_object_dealloc(self);
}

// Shows `with` each owner of callables that a bound object holds.
using OwnersOf = void (*)(PyObject* self, const std::function<void(const CallableOwnerPtr&)>& with);

// Gives a bound class cycle-collector support over the callables of the
// owners that `owners_of` shows (none for an object not yet made). They may
// be shown under a lock of the endpoint, so clearing them, which may run
// Python code, waits until all have been shown.
template <OwnersOf owners_of>
py::custom_type_setup collected_callables() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_dealloc = &untracked_dealloc;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));  // instances of heap types hold their type
            int result = 0;
            owners_of(self, [&](const CallableOwnerPtr& owner) {
                if (result == 0) result = owner->traverse(visit, arg);
            });
            return result;
        };
        type->tp_clear = [](PyObject* self) -> int {
            std::vector<CallableOwnerPtr> owners;
            owners_of(self, [&](const CallableOwnerPtr& owner) { owners.push_back(owner); });
            for (const CallableOwnerPtr& owner : owners) owner->clear();
            return 0;
        };
    });
}

// The native object of a bound instance, or null when it has none (yet).
template <typename T>
T* native_of(PyObject* self) noexcept {
    try {
        py::detail::make_caster<T> caster;
        if (!caster.load(py::handle(self), false)) return nullptr;
        return static_cast<T*>(caster.value);
    } catch (...) {
        return nullptr;  // the collector asks of objects in every state
    }
}

}  // namespace tamvix_python

namespace pybind11::detail {

// Accepts a callable (or None) and shows in signatures exactly as the
// function converter would for Callable[[Args...], R].
template <typename R, typename... Args>
struct type_caster<tamvix_python::PyCallable<R(Args...)>> {
    using Value = tamvix_python::PyCallable<R(Args...)>;
    using Result = conditional_t<std::is_void<R>::value, void_type, R>;

    bool load(handle source, bool convert) {
        if (source.is_none()) return convert;  // an empty handler
        if (!PyCallable_Check(source.ptr())) return false;
        value.callable = reinterpret_borrow<object>(source);
        return true;
    }
    PYBIND11_TYPE_CASTER(Value, const_name("Callable[[") + concat(make_caster<Args>::name...) + const_name("], ") +
                                    make_caster<Result>::name + const_name("]"));
};

}  // namespace pybind11::detail
