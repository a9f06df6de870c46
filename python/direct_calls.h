// The per-message crossings between Python and native code made without
// pybind11's general machinery, which finds a class's record by hashing
// its C++ type name on every conversion and calls every method through an
// argument tuple and a vector of converted arguments: new Python objects
// of bound classes, calls of Python handlers, and a bound method that
// CPython calls directly. Everything here runs under the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tamvix_python {

namespace py = pybind11;

// The record of T's bound class, found once: classes are registered when
// the module loads and live as long as the interpreter.
template <typename T>
const py::detail::type_info* bound_record() {
    static const py::detail::type_info* const record = py::detail::get_type_info(typeid(T));
    return record;
}

// Whether objects of the record's class keep their value the plain way:
// one C++ base at most and the default holder, all in the object itself.
bool plain_class(const py::detail::type_info* record);

// A new Python object of T's bound class that owns `value`, made as
// pybind11 makes one for a value it takes ownership of, except that it is
// not entered in pybind11's table of instances by address, and so not
// looked up there when it is freed: that table only lets a native pointer
// or reference handed to Python find the object that already holds it,
// and no binding hands out a pointer or reference to a value these
// objects hold (handles, payloads, readers).
template <typename T>
py::object adopt_object(std::unique_ptr<T> value) {
    const py::detail::type_info* type = bound_record<T>();
    if (!plain_class(type)) return py::cast(std::move(value));
    auto object = py::reinterpret_steal<py::object>(py::detail::make_new_instance(type->type));
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    if (!instance->simple_layout) return py::cast(std::move(value));
    py::detail::value_and_holder slot(instance, type, 0, 0);
    slot.value_ptr() = value.get();
    instance->owned = true;
    new (std::addressof(slot.holder<std::unique_ptr<T>>())) std::unique_ptr<T>(std::move(value));
    slot.set_holder_constructed();
    return object;
}

template <typename T>
py::object new_object(T&& value) {
    using Value = std::decay_t<T>;
    return adopt_object(std::make_unique<Value>(std::forward<T>(value)));
}

// Calls a Python callable with these arguments, without an argument tuple.
template <typename... Objects>
py::object call_directly(const py::object& callable, const Objects&... arguments) {
    PyObject* stack[] = {arguments.ptr()...};
    PyObject* result = PyObject_Vectorcall(callable.ptr(), stack, sizeof...(Objects), nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The native object of an instance of exactly T's bound class, made and
// not yet deleted; null for anything else (a subclass, None, another type).
template <typename T>
T* exactly_native(PyObject* object) {
    const py::detail::type_info* type = bound_record<T>();
    if (type == nullptr || Py_TYPE(object) != type->type) return nullptr;
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    if (!instance->simple_layout) return nullptr;
    py::detail::value_and_holder slot(instance, type, 0, 0);
    return slot.holder_constructed() ? static_cast<T*>(slot.value_ptr()) : nullptr;
}

// Sets the Python error for the C++ exception being handled, as pybind11
// does for a call that it dispatched.
void raise_in_python() noexcept;

// Replaces the method `name` already bound on `cls` by one that CPython
// calls as it calls its own methods: no bound method object, no argument
// tuple. A call whose self and one argument are exactly Self and Arg runs
// `body`; any other call goes to the method as pybind11 bound it, which
// converts its arguments or refuses them with the same errors as before.
// The docstring and the member's place among the class's members stay.
template <typename Self, typename Arg, void (*body)(Self&, const Arg&)>
void call_method_directly(py::handle cls, const char* name) {
    static PyObject* bound = nullptr;  // the method pybind11 made, kept for good
    static const std::string* doc = nullptr;
    static PyMethodDef method{};
    bound = py::getattr(cls, name).release().ptr();
    doc = new std::string(py::str(py::getattr(py::handle(bound), "__doc__")));
    method.ml_name = name;
    method.ml_doc = doc->c_str();
    method.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    method.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
        +[](PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) -> PyObject* {
            Self* native_self = exactly_native<Self>(self);
            Arg* argument = count == 1 && keywords == nullptr ? exactly_native<Arg>(args[0]) : nullptr;
            if (native_self == nullptr || argument == nullptr) {
                std::vector<PyObject*> all{self};
                const Py_ssize_t named = keywords != nullptr ? PyTuple_GET_SIZE(keywords) : 0;
                all.insert(all.end(), args, args + count + named);
                return PyObject_Vectorcall(bound, all.data(), count + 1, keywords);
            }
            try {
                body(*native_self, *argument);
                Py_RETURN_NONE;
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                raise_in_python();
                return nullptr;
            }
        }));
    auto descriptor = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &method));
    if (!descriptor) throw py::error_already_set();
    py::setattr(cls, name, descriptor);
}

}  // namespace tamvix_python
