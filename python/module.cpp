// Entry of the module _tamvix: the module attributes and the registration
// of every class in its fixed order (see bindings.h for why it matters),
// made once and in the main interpreter only.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/handshake.h"
#include "core/session.h"
#include "python/bindings.h"
#include "python/interpreter.h"
#include "python/live_endpoints.h"

namespace py = pybind11;

namespace {

void bind_role(py::module_& m) {
    py::enum_<Tamvix::Role>(m, "Role")
        .value("CLIENT", Tamvix::Role::CLIENT)
        .value("SERVER", Tamvix::Role::SERVER)
        .export_values();
}

// Endpoints still alive when the program ends are shut down while the
// interpreter still runs normally: functions registered with atexit run
// before finalisation begins, and Ctrl-C interrupts the wait. An exit
// function registered before this module's runs after it and may make
// endpoints of its own: those are shut down as finalisation ends, when
// their network threads no longer enter Python.
//
// Ctrl-C during that wait ends it for good, as it ends the wait for a
// plain Python thread at exit: the shutdowns under way are no longer
// waited for, and the process ends with the handler that held them still
// inside.
void shut_down_endpoints_at_exit() {
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        tamvix_python::note_finalising_thread();
        tamvix_python::LiveEndpoints& live = tamvix_python::LiveEndpoints::instance();
        tamvix_python::unlocked([&] {
            tamvix_python::close_python_entries();
            try {
                live.shut_down_all(tamvix_python::run_signal_handlers);
            } catch (py::error_already_set&) {
                live.give_up_waiting();
                throw;
            }
        });
    }));
    Py_AtExit([] { tamvix_python::LiveEndpoints::instance().shut_down_all({}); });
}

// An object made by its class's __new__() alone, whose __init__() never
// ran, has no native value. The binding layer would then hand every method
// a block of uninitialised memory that it allocates on the spot, through
// the class's operator new where it has one; this one refuses instead.
[[noreturn]] void* refuse_object_without_value(size_t) {
    throw py::type_error(
        "This object was made without its constructor: __init__() never ran, so it holds no value to use.");
}

void refuse_objects_without_init(py::module_& m) {
    for (const auto& [name, attribute] : m.attr("__dict__").cast<py::dict>()) {
        if (!PyType_Check(attribute.ptr())) continue;
        if (py::detail::type_info* type = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(attribute.ptr())))
            type->operator_new = &refuse_object_without_value;
    }
}

void pybind11_init__tamvix(py::module_& m) {
    using namespace tamvix_python;

    m.doc() = "Python bindings for the Tamvix C++ library.";
    // Copies taken at import: changing them in Python changes nothing in
    // the library, whose endpoints take their versions from a Config.
    m.attr("V1_0") = Tamvix::V1_0;
    m.attr("V1_1") = Tamvix::V1_1;
    m.attr("SUPPORTED_VERSIONS") = py::cast(Tamvix::SUPPORTED_VERSIONS);

    bind_version_negotiator(m);
    bind_config(m);
    bind_keys(m);
    // Crypto comes before the classes of its results and of Payload, whose
    // names its signature lines therefore show in their C++ form.
    bind_crypto(m);
    bind_crypto_results(m);
    bind_payload(m);

    bind_stream(m);
    bind_role(m);
    bind_endpoints(m);
    refuse_objects_without_init(m);
    shut_down_endpoints_at_exit();
}

// ---- The entry ----
//
// The module holds process-wide state that belongs to one interpreter: the
// binding layer's registry of classes, the endpoints alive at exit and the
// hooks that shut them down, the callables its network threads call. A
// second interpreter in the process would share all of it with the first
// and tear it down under the first's feet, so only the main interpreter
// may import the module. It is therefore initialised in phases: a module
// initialised in a single phase is set up in the main interpreter even
// when a subinterpreter imports it, and that subinterpreter is then handed
// the main interpreter's objects without the module being asked.

// The main interpreter's module, set up once. Importing the module again
// (after its removal from sys.modules) gives a module with the same
// attributes, as a module initialised in a single phase would.
PyObject* initialised = nullptr;

// Gives `to` every attribute of `from` that the import machinery did not
// already set on it (__name__, __spec__, __loader__, __file__), and the
// docstring.
int copy_attributes(PyObject* from, PyObject* to) {
    PyObject* source = PyModule_GetDict(from);
    PyObject* target = PyModule_GetDict(to);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(source, &at, &key, &value)) {
        const int present = PyDict_Contains(target, key);
        if (present < 0) return -1;
        if (present == 0 && PyDict_SetItem(target, key, value) < 0) return -1;
    }
    PyObject* doc = PyDict_GetItemString(source, "__doc__");
    return doc != nullptr ? PyDict_SetItemString(target, "__doc__", doc) : 0;
}

int exec_module(PyObject* module) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "_tamvix can only be imported by the main interpreter, not by a subinterpreter.");
        return -1;
    }
    if (initialised != nullptr) return copy_attributes(initialised, module);
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = py::reinterpret_borrow<py::module_>(module);
    try {
        pybind11_init__tamvix(m);
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
        return -1;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return -1;
    }
    initialised = Py_NewRef(module);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_tamvix", nullptr, 0, nullptr, module_slots,
                          nullptr, nullptr, nullptr};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__tamvix() {
    PYBIND11_CHECK_PYTHON_VERSION
    return PyModuleDef_Init(&module_def);
}
