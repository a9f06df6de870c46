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

class PayloadBuilder {
public:
    static constexpr size_t max_param_size = 65535;

    explicit PayloadBuilder(uint16_t op_code);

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
