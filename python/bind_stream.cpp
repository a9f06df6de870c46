// CppStream: the shared Stream. Its sends and handler setters release the
// interpreter lock, since a send may wait for the endpoint's locks and a
// replaced handler is released under the lock it takes itself. The cycle
// collector sees the callables of a stream that only its Python object
// keeps alive, so that a handler that holds its own stream is freed.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/stream.h"
#include "python/bindings.h"
#include "python/callables.h"
#include "python/interpreter.h"

namespace tamvix_python {

using Tamvix::Payload;
using Tamvix::Stream;

namespace {

void sole_owner_callables(PyObject* self, const std::function<void(const CallableOwnerPtr&)>& with) {
    const Stream* stream = native_of<Stream>(self);
    if (stream == nullptr) return;
    if (CallableOwnerPtr owner = stream_callables_if_sole_owner(*stream)) with(owner);
}

}  // namespace

void bind_stream(py::module_& m) {
    py::class_<Stream, std::shared_ptr<Stream>>(m, "CppStream", collected_callables<sole_owner_callables>())
        .def(py::init([](uint32_t stream_id, PyCallable<void(Payload)> send_fn, std::optional<uint16_t> op_code) {
                 auto owner = std::make_shared<CallableOwner>();
                 Stream::SendFunction send = hold<void(Payload)>(owner, std::move(send_fn.callable));
                 auto stream = std::make_shared<Stream>(stream_id, std::move(send), op_code);
                 adopt_stream_callables(stream, std::move(owner));
                 return stream;
             }),
             py::arg("stream_id"), py::arg("send_fn"), py::arg("op_code") = py::none(),
             "Constructor (stream_id, send_fn, op_code) - for testing. Use start_stream() in production.")
        .def("get_stream_id", &Stream::get_stream_id, "Returns the stream's unique ID.")
        .def("get_op_code", &Stream::get_op_code, "Returns the stream's optional op_code.")
        .def(
            "write",
            [](Stream& stream, const std::string& data) {
                const std::vector<uint8_t> chunk(data.begin(), data.end());
                unlocked([&] { stream.write(chunk); });
            },
            "Send a data chunk over the stream.")
        .def(
            "end", [](Stream& stream) { unlocked([&] { stream.end(); }); }, "Signal end of outgoing data (half-close).")
        .def(
            "cancel", [](Stream& stream) { unlocked([&] { stream.cancel(); }); }, "Abort the stream immediately.")
        // The endpoint calls these on its network thread.
        .def(
            "set_data_handler",
            [](Stream& stream, PyCallable<void(std::vector<uint8_t>)> f) {
                Stream::DataHandler handler = hold<void(std::vector<uint8_t>)>(stream_callables(stream), std::move(f.callable));
                unlocked([&] { stream.set_data_handler(std::move(handler)); });
            },
            "Register callback for incoming data chunks.")
        .def(
            "set_end_handler",
            [](Stream& stream, PyCallable<void()> f) {
                Stream::EventHandler handler = hold<void()>(stream_callables(stream), std::move(f.callable));
                unlocked([&] { stream.set_end_handler(std::move(handler)); });
            },
            "Register callback for remote end-of-stream.")
        .def(
            "set_cancel_handler",
            [](Stream& stream, PyCallable<void()> f) {
                Stream::EventHandler handler = hold<void()>(stream_callables(stream), std::move(f.callable));
                unlocked([&] { stream.set_cancel_handler(std::move(handler)); });
            },
            "Register callback for remote stream cancel.");
}

}  // namespace tamvix_python
