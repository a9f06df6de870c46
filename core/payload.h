// Payloads: a 16-bit op code and encoded parameters, each a 2-byte
// big-endian length followed by that many bytes. The builder appends
// parameters; the reader walks them back in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Tamvix {

struct Payload {
    uint16_t op_code = 0;
    // Not checked: bytes from a peer or built by hand may be malformed.
    std::vector<uint8_t> parameters;

    // The op code big-endian, then the parameter bytes as stored.
    std::vector<uint8_t> serialize() const;
    static Payload deserialize(const std::vector<uint8_t>& data);
};

// A payload given in two pieces: a few leading parameter bytes held here,
// and the rest where they already lie (valid while the parts are used). A
// request or response is sealed from these straight out of the caller's
// payload, without a copy of it being built first.
struct PayloadParts {
    static constexpr size_t max_head_size = 12;

    uint16_t op_code = 0;
    uint8_t head[max_head_size] = {};
    size_t head_size = 0;
    const uint8_t* rest = nullptr;
    size_t rest_size = 0;

    // The parts of `payload` itself: no head, its parameters as the rest.
    static PayloadParts of(const Payload& payload);
    // Appends to the head, which must have room.
    PayloadParts& append_head(const uint8_t* bytes, size_t size);
    size_t parameters_size() const { return head_size + rest_size; }
    // The bytes of both pieces, in order.
    void copy_parameters(uint8_t* out) const;
    Payload to_payload() const;
};

class PayloadBuilder {
public:
    static constexpr size_t max_param_size = 65535;

    explicit PayloadBuilder(uint16_t op_code);

    // Throws the builder's error for a parameter of more than max_param_size bytes.
    static void check_param_size(size_t size);

    PayloadBuilder& add_param(const std::vector<uint8_t>& value);
    PayloadBuilder& add_param(const std::string& value);
    PayloadBuilder& add_param(const char* value);
    PayloadBuilder& add_param(bool value);
    PayloadBuilder& add_param(int8_t value);
    PayloadBuilder& add_param(uint8_t value);
    PayloadBuilder& add_param(int16_t value);
    PayloadBuilder& add_param(uint16_t value);
    PayloadBuilder& add_param(int32_t value);
    PayloadBuilder& add_param(uint32_t value);
    PayloadBuilder& add_param(int64_t value);
    PayloadBuilder& add_param(uint64_t value);
    // Floats are written in host byte order, not big-endian.
    PayloadBuilder& add_param(float value);
    PayloadBuilder& add_param(double value);

    // Moves the bytes out: the builder keeps its op code and starts empty.
    Payload build();

private:
    // The one place that writes a length prefix and enforces the limit.
    PayloadBuilder& append(const uint8_t* data, size_t size);
    template <typename T>
    PayloadBuilder& append_big_endian(T value);

    uint16_t op_code_;
    std::vector<uint8_t> parameters_;
};

// Reads a payload's parameters in place: the payload must outlive the
// reader and keep its bytes while the reader is used. Copies read on
// independently.
class PayloadReader {
public:
    explicit PayloadReader(const Payload& payload);

    bool has_more() const;
    size_t peek_next_param_size() const;
    std::vector<uint8_t> read_param_bytes();
    // Moves past the next parameter like read_param_bytes, and tells where
    // its value lies in the payload's bytes (offset, length) instead of
    // copying it.
    std::pair<size_t, size_t> read_param_span();

    std::vector<uint8_t> read_bytes();
    std::string read_string();
    bool read_bool();
    uint16_t read_uint16();
    uint32_t read_uint32();

    // The bytes not read yet: a reader over a payload holding just these
    // reads exactly what this one would.
    std::vector<uint8_t> remaining_bytes() const;

private:
    const std::vector<uint8_t>* parameters_;
    size_t offset_ = 0;
};

}  // namespace Tamvix
