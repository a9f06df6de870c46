// Payload, its builder and its reader. The builder picks a parameter's
// encoding from the Python value; the reader's read_int, read_uint and
// read_float take the width back from the parameter's length.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/payload.h"
#include "python/bindings.h"

namespace tamvix_python {

using namespace Tamvix;

namespace {

// The size of the next parameter, refused with `what` unless it is one of
// the widths `allowed` holds. Nothing is consumed when it is refused.
size_t checked_width(const PayloadReader& reader, std::initializer_list<size_t> allowed, const char* what) {
    const size_t size = reader.peek_next_param_size();
    for (size_t width : allowed)
        if (size == width) return size;
    throw Tamvix::RuntimeError(std::string(what) + std::to_string(size));
}

uint64_t big_endian(const std::vector<uint8_t>& bytes) {
    uint64_t value = 0;
    for (uint8_t byte : bytes) value = (value << 8) | byte;
    return value;
}

uint64_t read_uint(PayloadReader& reader) {
    checked_width(reader, {1, 2, 4, 8}, "Invalid size for an unsigned integer parameter: ");
    return big_endian(reader.read_param_bytes());
}

int64_t read_int(PayloadReader& reader) {
    checked_width(reader, {1, 2, 4, 8}, "Invalid size for a signed integer parameter: ");
    const std::vector<uint8_t> bytes = reader.read_param_bytes();
    const unsigned shift = 64 - 8 * static_cast<unsigned>(bytes.size());
    // Move the sign bit to the top, then shift back arithmetically.
    return static_cast<int64_t>(big_endian(bytes) << shift) >> shift;
}

// Floats travel in host byte order (see PayloadBuilder::add_param).
double read_float(PayloadReader& reader) {
    checked_width(reader, {4, 8}, "Invalid size for a float/double parameter: ");
    const std::vector<uint8_t> bytes = reader.read_param_bytes();
    if (bytes.size() == sizeof(float)) {
        float value;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
    double value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// One add_param overload. Each returns the builder it was called on: the
// same Python object, so that a chain used as a statement keeps every
// parameter and no call copies the bytes appended so far. (`reference`
// and not `reference_internal`: the result is `self`, and a keep-alive of
// an object on itself would never be released.)
//
// No overload converts its argument. Without that, the second pass of
// overload resolution would store None, an int too large for 64 bits or
// a Decimal as a boolean byte, or truncate a Fraction to an int; refused
// everywhere, such a value ends in TypeError and appends nothing.
template <typename T>
void def_add_param(py::class_<PayloadBuilder>& cls) {
    cls.def(
        "add_param", [](PayloadBuilder& self, T value) -> PayloadBuilder& { return self.add_param(value); },
        py::arg().noconvert(), py::return_value_policy::reference);
}

}  // namespace

void bind_payload(py::module_& m) {
    py::class_<Payload>(m, "Payload")
        .def(py::init<>(), "Default constructor")
        .def_readwrite("op_code", &Payload::op_code, "The operation code.")
        .def_readwrite("parameters", &Payload::parameters, "The raw parameters data.")
        .def("serialize", &Payload::serialize, "Serializes the payload into a single byte vector.")
        .def_static("deserialize", &Payload::deserialize, "Deserializes a byte vector into a Payload object.");

    py::class_<PayloadBuilder> builder(m, "PayloadBuilder");
    builder.def(py::init<uint16_t>(), "Constructor that takes an opcode.");
    // Tried in this order, the first that accepts the value wins: bool
    // before the integers, and each integer width signed before unsigned,
    // so the smallest width that holds the value is taken.
    def_add_param<const std::vector<uint8_t>&>(builder);
    def_add_param<const std::string&>(builder);
    def_add_param<const char*>(builder);
    def_add_param<bool>(builder);
    def_add_param<int8_t>(builder);
    def_add_param<uint8_t>(builder);
    def_add_param<int16_t>(builder);
    def_add_param<uint16_t>(builder);
    def_add_param<int32_t>(builder);
    def_add_param<uint32_t>(builder);
    def_add_param<int64_t>(builder);
    def_add_param<uint64_t>(builder);
    // A Python float is a double: the 8-byte overload comes first so that
    // a value reads back unchanged. The 4-byte one, accepting exactly the
    // same values, is then never chosen.
    def_add_param<double>(builder);
    def_add_param<float>(builder);
    builder.def("build", &PayloadBuilder::build, "Builds the final Payload object.");

    // The native reader only points at the payload's bytes, so the reader
    // keeps the Payload object alive for as long as it lives.
    py::class_<PayloadReader>(m, "PayloadReader")
        .def(py::init<const Payload&>(), py::keep_alive<1, 2>(), "Constructor that takes a payload to read from.")
        .def("has_more", &PayloadReader::has_more, "Returns true if there are more parameters to read.")
        .def("peek_next_param_size", &PayloadReader::peek_next_param_size,
             "Returns the size of the next parameter in bytes without advancing the reader.")
        .def("read_string", &PayloadReader::read_string, "Reads a string parameter.")
        .def("read_bytes", &PayloadReader::read_bytes, "Reads a bytes parameter.")
        .def("read_bool", &PayloadReader::read_bool, "Reads a boolean parameter.")
        .def("read_int", &read_int, "Reads a signed integer, determining its size from the packet.")
        .def("read_uint", &read_uint, "Reads an unsigned integer, determining its size from the packet.")
        .def("read_float", &read_float,
             "Reads a float or double, determining its size from the packet and returning it as a double.");
}

}  // namespace tamvix_python
