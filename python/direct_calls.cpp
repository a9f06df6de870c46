// The checks and the error translation behind the direct crossings.

#include "python/direct_calls.h"

namespace tamvix_python {

bool plain_class(const py::detail::type_info* record) {
    return record != nullptr && record->simple_type && record->simple_ancestors && record->default_holder;
}

// The module's translators first, then those every module shares, as
// pybind11's dispatcher tries them.
void raise_in_python() noexcept {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
        return;
    } catch (...) {
        try {
            if (py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators))
                return;
            if (py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators))
                return;
        } catch (...) {
        }
        PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
    }
}

}  // namespace tamvix_python
