/*
 * Gives a stream its sending and receiving sides. write, end and cancel build frames whose op code
 * is data_op, end_op or cancel_op and whose first parameter is the stream id, followed by the
 * chunk for write, and pass them to the endpoint's send function. Incoming frames arrive through
 * the dispatch calls, which load the current handler from its SharedSlot and call it with no lock
 * held.
 */
#include "core/stream.h"

#include <utility>

namespace Tamvix {

Stream::Stream(uint32_t stream_id, SendFunction send, std::optional<uint16_t> op_code)
    : stream_id_(stream_id), send_(std::move(send)), op_code_(op_code) {}

uint32_t Stream::get_stream_id() const { return stream_id_; }

std::optional<uint16_t> Stream::get_op_code() const { return op_code_; }

// share_handler turns an empty function into a null pointer, so setting an empty handler empties
// the slot.
void Stream::set_data_handler(DataHandler handler) { data_handler_.store(share_handler(std::move(handler))); }
void Stream::set_end_handler(EventHandler handler) { end_handler_.store(share_handler(std::move(handler))); }
void Stream::set_cancel_handler(EventHandler handler) { cancel_handler_.store(share_handler(std::move(handler))); }

void Stream::send_frame(uint16_t op_code, const std::vector<uint8_t>* data) {
    PayloadBuilder builder(op_code);
    builder.add_param(stream_id_);
    if (data != nullptr) builder.add_param(*data);
    Payload frame = builder.build();
    send_(std::move(frame));  // an empty send function throws std::bad_function_call
}

void Stream::write(const std::vector<uint8_t>& data) { send_frame(data_op, &data); }
void Stream::end() { send_frame(end_op, nullptr); }
void Stream::cancel() { send_frame(cancel_op, nullptr); }

void Stream::dispatch_data(std::vector<uint8_t> data) {
    // The loaded shared pointer keeps this handler alive for the whole call, even if a setter
    // replaces it meanwhile.
    if (auto handler = data_handler_.load()) (*handler)(std::move(data));
}

void Stream::dispatch_end() {
    if (auto handler = end_handler_.load()) (*handler)();
}

void Stream::dispatch_cancel() {
    if (auto handler = cancel_handler_.load()) (*handler)();
}

void Stream::release_handlers() {
    // Each store destroys the old handler outside the slot's lock.
    data_handler_.store(nullptr);
    end_handler_.store(nullptr);
    cancel_handler_.store(nullptr);
}

}  // namespace Tamvix
