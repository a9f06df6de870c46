// Keys, signatures and the two hello messages. Fields of a class type read
// as objects that refer into their parent and keep it alive; byte vectors
// read as new lists each time.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "core/handshake.h"
#include "core/keys.h"
#include "python/bindings.h"

namespace tamvix_python {

// Secret key bytes on their way between a PrivateKey and a Python list.
// For the length of one call they sit in ordinary memory; this type wipes
// them when that call is done, whatever way it ends.
struct SecretBytes {
    std::vector<uint8_t> bytes;

    SecretBytes() = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        wipe();
        bytes = std::move(other.bytes);
        other.bytes.clear();
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { wipe(); }

    void wipe() noexcept {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

}  // namespace tamvix_python

namespace pybind11::detail {

// Converts like std::vector<uint8_t> (the same List[int] and the same
// refusals), but into storage that is wiped afterwards.
template <>
struct type_caster<tamvix_python::SecretBytes> {
    PYBIND11_TYPE_CASTER(tamvix_python::SecretBytes, const_name("List[int]"));

    bool load(handle src, bool convert) {
        if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) return false;
        auto items = reinterpret_borrow<sequence>(src);
        value.wipe();
        value.bytes.clear();
        // Reserved in full so that no push_back leaves an unwiped old block.
        value.bytes.reserve(items.size());
        for (const auto& item : items) {
            make_caster<uint8_t> byte;
            if (!byte.load(item, convert)) return false;
            value.bytes.push_back(cast_op<uint8_t>(byte));
        }
        return true;
    }

    static handle cast(const tamvix_python::SecretBytes& src, return_value_policy policy, handle parent) {
        return make_caster<std::vector<uint8_t>>::cast(src.bytes, policy, parent);
    }
};

}  // namespace pybind11::detail

namespace tamvix_python {

using namespace Tamvix;

void bind_keys(py::module_& m) {
    py::class_<PublicKey>(m, "PublicKey")
        .def(py::init<>())
        .def_readwrite("data", &PublicKey::data)
        // A plain method, not an operator: any other operand is refused with
        // TypeError instead of falling back to identity.
        .def("__eq__", [](const PublicKey& self, const PublicKey& other) { return self.data == other.data; })
        // Equal bytes, equal hash: the hash of the same bytes as a bytes object.
        .def("__hash__",
             [](const PublicKey& self) {
                 return py::hash(py::bytes(reinterpret_cast<const char*>(self.data.data()), self.data.size()));
             })
        .def("__repr__", [](const PublicKey&) { return "<tamvix.PublicKey>"; });

    // Saving a key pair and loading it again goes through `data`: a read is
    // a new list, an assignment wipes the old secret and copies the new one
    // into fresh secure memory.
    py::class_<PrivateKey> private_key(m, "PrivateKey");
    private_key.def(py::init<>())
        .def_property(
            "data",
            // Wrapped here with is_method, so that the first argument shows
            // as self like that of every other property.
            py::cpp_function(
                [](const PrivateKey& self) {
                    SecretBytes out;
                    out.bytes.assign(self.data.data(), self.data.data() + self.data.size());
                    return out;
                },
                py::is_method(private_key)),
            py::cpp_function(
                [](PrivateKey& self, const SecretBytes& secret) {
                    self.data.assign(secret.bytes.data(), secret.bytes.size());
                },
                py::is_method(private_key)));

    // Assigning to private_key is SecureBuffer's copy assignment: the old
    // secret is wiped before the copy, and a key assigned to itself stays.
    py::class_<KeyPair>(m, "KeyPair")
        .def(py::init<>())
        .def_readwrite("public_key", &KeyPair::public_key)
        .def_readwrite("private_key", &KeyPair::private_key);

    py::class_<Signature>(m, "Signature")
        .def(py::init<>())
        .def_readwrite("data", &Signature::data);

    py::class_<ClientHello>(m, "ClientHello")
        .def(py::init<>())
        .def_readwrite("supported_versions", &ClientHello::supported_versions)
        .def_readwrite("ephemeral_pk", &ClientHello::ephemeral_pk)
        .def_readwrite("has_client_identity", &ClientHello::has_client_identity)
        .def_readwrite("identity_pk", &ClientHello::identity_pk)
        .def_readwrite("identity_sig", &ClientHello::identity_sig)
        .def("serialize", &ClientHello::serialize)
        .def_static("deserialize", &ClientHello::deserialize);

    py::class_<ServerHello>(m, "ServerHello")
        .def(py::init<>())
        .def_readwrite("selected_version", &ServerHello::selected_version)
        .def_readwrite("ephemeral_pk", &ServerHello::ephemeral_pk)
        .def_readwrite("signature", &ServerHello::signature)
        .def("serialize", &ServerHello::serialize)
        .def_static("deserialize", &ServerHello::deserialize);
}

}  // namespace tamvix_python
