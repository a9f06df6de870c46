// The registration functions of the module _tamvix, one per group of
// classes. module.cpp calls them in one fixed order. The order is part of
// what Python sees: a signature line names a class by its Python name only
// when that class was registered before the function, and by its C++ name
// otherwise.
#pragma once

#include <pybind11/pybind11.h>

namespace tamvix_python {

namespace py = pybind11;

void bind_version_negotiator(py::module_& m);  // VersionNegotiator
void bind_config(py::module_& m);              // the five sections, Config
void bind_keys(py::module_& m);                // PublicKey .. ServerHello
void bind_crypto(py::module_& m);              // Crypto
void bind_crypto_results(py::module_& m);      // SessionKeys, DecryptedResult
void bind_payload(py::module_& m);             // Payload, PayloadBuilder, PayloadReader
void bind_stream(py::module_& m);              // CppStream
void bind_endpoints(py::module_& m);           // ConnectionHdl, WsServer, WsClient

}  // namespace tamvix_python
