// The static cryptographic operations, version negotiation, and the two
// records that Crypto returns.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/crypto.h"
#include "core/handshake.h"
#include "python/bindings.h"

namespace tamvix_python {

using namespace Tamvix;

void bind_version_negotiator(py::module_& m) {
    py::class_<VersionNegotiator>(m, "VersionNegotiator")
        .def_static("negotiate", &VersionNegotiator::negotiate);
}

// Importing the module never initialises libsodium: only Crypto.init() does.
void bind_crypto(py::module_& m) {
    py::class_<Crypto>(m, "Crypto")
        .def_static("init", &Crypto::init)
        .def_static("generate_kx_keypair", &Crypto::generate_kx_keypair)
        .def_static("generate_sign_keypair", &Crypto::generate_sign_keypair)
        .def_static("sign", &Crypto::sign)
        .def_static("verify", &Crypto::verify)
        .def_static("client_compute_session_keys", &Crypto::client_compute_session_keys)
        .def_static("server_compute_session_keys", &Crypto::server_compute_session_keys)
        .def_static("encrypt", &Crypto::encrypt)
        .def_static("decrypt",
                    py::overload_cast<const std::vector<uint8_t>&, const std::vector<uint8_t>&>(&Crypto::decrypt));
}

void bind_crypto_results(py::module_& m) {
    py::class_<Crypto::SessionKeys>(m, "SessionKeys")
        .def(py::init<>())
        .def_readwrite("rx", &Crypto::SessionKeys::rx)
        .def_readwrite("tx", &Crypto::SessionKeys::tx);

    // What Crypto.decrypt returns: the payload and the packet's counter.
    py::class_<Crypto::DecryptedResult>(m, "DecryptedResult")
        .def(py::init<>())
        .def_readwrite("payload", &Crypto::DecryptedResult::payload)
        .def_readwrite("counter", &Crypto::DecryptedResult::counter);
}

}  // namespace tamvix_python
