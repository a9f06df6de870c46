// Stream: one multiplexed flow of byte chunks inside a connection. It
// builds its own data, end and cancel frames and hands them to the send
// function of the endpoint that made it; the endpoint delivers what the
// peer sends through the three callbacks.
//
// Threads: every member may be called from any thread. The setters may race
// the network thread's dispatch calls (see below); write, end and cancel go
// through the endpoint's send, with the endpoint's own locking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/payload.h"
#include "core/shared_slot.h"

namespace Tamvix {

class Stream : public std::enable_shared_from_this<Stream> {
public:
    using SendFunction = std::function<void(Payload)>;
    using DataHandler = std::function<void(std::vector<uint8_t>)>;
    using EventHandler = std::function<void()>;

    // Fixed frame op codes: a Stream always writes these, whatever the
    // configuration's reserved op codes say.
    static constexpr uint16_t data_op = 0xFFFC;
    static constexpr uint16_t end_op = 0xFFFB;
    static constexpr uint16_t cancel_op = 0xFFFA;

    Stream(uint32_t stream_id, SendFunction send, std::optional<uint16_t> op_code);

    uint32_t get_stream_id() const;
    std::optional<uint16_t> get_op_code() const;

    // Safe while the network thread calls the same handler: a call under way
    // finishes with the old handler, which is destroyed after it returns.
    void set_data_handler(DataHandler handler);
    void set_end_handler(EventHandler handler);
    void set_cancel_handler(EventHandler handler);

    // Nothing is remembered: frames after end() or cancel() are sent too.
    void write(const std::vector<uint8_t>& data);
    void end();
    void cancel();

    // Called by the endpoint on its network thread. A chunk that arrives
    // while no data handler is set is dropped.
    void dispatch_data(std::vector<uint8_t> data);
    void dispatch_end();
    void dispatch_cancel();

    // Drops the three handlers. An endpoint calls it when the stream can
    // receive nothing more, which also frees a handler that holds its own
    // stream (an echo, say) and would otherwise keep both alive for good.
    void release_handlers();

private:
    void send_frame(uint16_t op_code, const std::vector<uint8_t>* data);

    const uint32_t stream_id_;
    const SendFunction send_;
    const std::optional<uint16_t> op_code_;
    SharedSlot<DataHandler> data_handler_;
    SharedSlot<EventHandler> end_handler_;
    SharedSlot<EventHandler> cancel_handler_;
};

}  // namespace Tamvix
