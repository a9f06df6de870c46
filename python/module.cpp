// Entry of the module _tamvix: the module attributes and the registration
// of every class in its fixed order (see bindings.h for why it matters).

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
void shut_down_endpoints_at_exit() {
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        tamvix_python::note_finalising_thread();
        tamvix_python::unlocked([] {
            tamvix_python::close_python_entries();
            tamvix_python::LiveEndpoints::instance().shut_down_all(tamvix_python::run_signal_handlers);
        });
    }));
    Py_AtExit([] { tamvix_python::LiveEndpoints::instance().shut_down_all({}); });
}

}  // namespace

PYBIND11_MODULE(_tamvix, m) {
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
    shut_down_endpoints_at_exit();
}
