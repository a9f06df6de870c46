/*
 * Implements payload framing. serialize puts the op code in front; the builder appends
 * length-prefixed parameters; the reader consumes them in order by advancing an offset into the
 * payload's own bytes. PayloadParts places up to twelve head bytes before an existing parameter
 * buffer and copies both into one buffer. Only PayloadBuilder::append writes length prefixes;
 * typed reads then check the exact size of the value.
 */
#include "core/payload.h"

#include <cstring>
#include <type_traits>

#include "core/exceptions.h"

namespace Tamvix {

namespace {

constexpr const char* kSizeMismatch =
    "Invalid payload data: parameter size mismatch for the requested type.";

// Uses the byte order that PayloadBuilder writes: the bytes 0x01 0x2C give 300.
uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::vector<uint8_t> Payload::serialize() const {
    std::vector<uint8_t> out;
    out.reserve(2 + parameters.size());
    out.push_back(static_cast<uint8_t>(op_code >> 8));
    out.push_back(static_cast<uint8_t>(op_code));
    out.insert(out.end(), parameters.begin(), parameters.end());
    return out;
}

Payload Payload::deserialize(const std::vector<uint8_t>& data) {
    if (data.size() < 2) throw RuntimeError("Data too small to be a valid payload.");
    Payload payload;
    payload.op_code = load_u16(data.data());
    // The parameters are copied as raw bytes without any check; malformed framing shows up only
    // when a PayloadReader reads them.
    payload.parameters.assign(data.begin() + 2, data.end());
    return payload;
}

PayloadParts PayloadParts::of(const Payload& payload) {
    PayloadParts parts;
    parts.op_code = payload.op_code;
    parts.rest = payload.parameters.data();
    parts.rest_size = payload.parameters.size();
    return parts;
}

PayloadParts& PayloadParts::append_head(const uint8_t* bytes, size_t size) {
    // Written as a subtraction so that adding size to head_size cannot wrap; head_size never
    // exceeds max_head_size, so the difference is never negative. Example: with 8 bytes held, 4
    // more fit and 5 throw.
    if (size > max_head_size - head_size) throw LogicError("Payload head is full.");
    std::memcpy(head + head_size, bytes, size);
    head_size += size;
    return *this;
}

void PayloadParts::copy_parameters(uint8_t* out) const {
    // rest is null in default-constructed parts, and passing null to memcpy is undefined even for
    // zero bytes, so empty pieces are skipped.
    if (head_size != 0) std::memcpy(out, head, head_size);
    if (rest_size != 0) std::memcpy(out + head_size, rest, rest_size);
}

Payload PayloadParts::to_payload() const {
    Payload payload;
    payload.op_code = op_code;
    payload.parameters.resize(parameters_size());
    copy_parameters(payload.parameters.data());
    return payload;
}

PayloadBuilder::PayloadBuilder(uint16_t op_code) : op_code_(op_code) {}

void PayloadBuilder::check_param_size(size_t size) {
    if (size > max_param_size) throw RuntimeError("Parameter size exceeds maximum of 65535 bytes.");
}

// Each parameter is two length bytes followed by the data: a 3-byte value adds 5 bytes, and an
// empty value adds only the prefix 0x00 0x00.
PayloadBuilder& PayloadBuilder::append(const uint8_t* data, size_t size) {
    check_param_size(size);
    parameters_.push_back(static_cast<uint8_t>(size >> 8));
    parameters_.push_back(static_cast<uint8_t>(size));
    parameters_.insert(parameters_.end(), data, data + size);
    return *this;
}

template <typename T>
PayloadBuilder& PayloadBuilder::append_big_endian(T value) {
    using U = std::make_unsigned_t<T>;
    // Converting to the unsigned type keeps the two's-complement bits, so the shifts below are
    // defined for negative values: int16_t -2 becomes 0xFFFE.
    U bits = static_cast<U>(value);
    uint8_t bytes[sizeof(T)];
    // Fills the array from the last byte backwards, so the most significant byte comes first:
    // uint32_t 0x01020304 gives 01 02 03 04.
    for (size_t i = sizeof(T); i-- > 0;) {
        bytes[i] = static_cast<uint8_t>(bits);
        bits = static_cast<U>(bits >> 8);
    }
    return append(bytes, sizeof(T));
}

PayloadBuilder& PayloadBuilder::add_param(const std::vector<uint8_t>& value) {
    return append(value.data(), value.size());
}

PayloadBuilder& PayloadBuilder::add_param(const std::string& value) {
    return append(reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

PayloadBuilder& PayloadBuilder::add_param(const char* value) { return add_param(std::string(value)); }

PayloadBuilder& PayloadBuilder::add_param(bool value) { return add_param(static_cast<uint8_t>(value ? 1 : 0)); }

PayloadBuilder& PayloadBuilder::add_param(int8_t value) { return append_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(uint8_t value) { return append_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(int16_t value) { return append_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(uint16_t value) { return append_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(int32_t value) { return append_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(uint32_t value) { return append_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(int64_t value) { return append_big_endian(value); }
PayloadBuilder& PayloadBuilder::add_param(uint64_t value) { return append_big_endian(value); }

PayloadBuilder& PayloadBuilder::add_param(float value) {
    uint8_t bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    return append(bytes, sizeof value);
}

PayloadBuilder& PayloadBuilder::add_param(double value) {
    uint8_t bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    return append(bytes, sizeof value);
}

Payload PayloadBuilder::build() {
    Payload payload;
    payload.op_code = op_code_;
    payload.parameters = std::move(parameters_);
    parameters_.clear();  // a moved-from vector is only valid, not empty
    return payload;
}

PayloadReader::PayloadReader(const Payload& payload) : parameters_(&payload.parameters) {}

// True while any byte remains, even a single byte that cannot hold a length prefix; the next read
// then throws.
bool PayloadReader::has_more() const { return offset_ < parameters_->size(); }

// Leaves the offset where it is; throws if two length bytes are not available.
size_t PayloadReader::peek_next_param_size() const {
    const auto& bytes = *parameters_;
    if (offset_ + 2 > bytes.size())
        throw RuntimeError("Invalid payload data: not enough data to read parameter length.");
    return load_u16(bytes.data() + offset_);
}

std::pair<size_t, size_t> PayloadReader::read_param_span() {
    const auto& bytes = *parameters_;
    if (offset_ + 2 > bytes.size())
        throw RuntimeError("Invalid payload data: not enough data for parameter length.");
    const size_t length = load_u16(bytes.data() + offset_);
    const size_t start = offset_ + 2;
    // Example: at offset 0 the prefix 00 05 needs bytes 2 to 6, so a buffer of 6 bytes fails here.
    if (start + length > bytes.size()) {
        offset_ = bytes.size();  // drained
        throw RuntimeError("Invalid payload data: not enough data for parameter content.");
    }
    offset_ = start + length;
    return {start, length};
}

std::vector<uint8_t> PayloadReader::read_param_bytes() {
    const auto [start, length] = read_param_span();
    const auto first = parameters_->begin() + static_cast<std::ptrdiff_t>(start);
    return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
}

std::vector<uint8_t> PayloadReader::read_bytes() { return read_param_bytes(); }

std::string PayloadReader::read_string() {
    const std::vector<uint8_t> value = read_param_bytes();
    return std::string(value.begin(), value.end());
}

bool PayloadReader::read_bool() {
    const std::vector<uint8_t> value = read_param_bytes();
    // The length prefix must match the type exactly. The offset has already moved past the
    // parameter, so a rejected value is consumed.
    if (value.size() != 1) throw RuntimeError(kSizeMismatch);
    return value[0] != 0;
}

uint16_t PayloadReader::read_uint16() {
    const std::vector<uint8_t> value = read_param_bytes();
    if (value.size() != 2) throw RuntimeError(kSizeMismatch);
    return load_u16(value.data());
}

uint32_t PayloadReader::read_uint32() {
    const std::vector<uint8_t> value = read_param_bytes();
    if (value.size() != 4) throw RuntimeError(kSizeMismatch);
    // Widens each byte to 32 bits before shifting, so a byte shifted by 24 cannot reach the sign
    // bit of an int.
    return (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) | (uint32_t{value[2]} << 8) | value[3];
}

std::vector<uint8_t> PayloadReader::remaining_bytes() const {
    const auto& bytes = *parameters_;
    // An offset at or past the end, including after a failed read has drained the reader, gives an
    // empty vector.
    if (offset_ >= bytes.size()) return {};
    return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset_), bytes.end());
}

}  // namespace Tamvix
