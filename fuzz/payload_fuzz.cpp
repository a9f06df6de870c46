// Payload::deserialize, then every parameter read with every typed read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/exceptions.h"
#include "core/payload.h"

using namespace Tamvix;

namespace {

// The reader is taken by value, so each typed read starts from the loop's current offset and
// leaves it unmoved. Only RuntimeError is swallowed; any other exception escapes and ends the run.
template <typename Read>
void try_read(PayloadReader reader, Read read) {
    try {
        read(reader);
    } catch (const RuntimeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    Payload payload;
    try {
        payload = Payload::deserialize(bytes);
    } catch (const RuntimeError&) {
        return 0;
    }
    // Any bytes that deserialize must serialize back to exactly the same bytes, or the run traps.
    if (payload.serialize() != bytes) __builtin_trap();

    PayloadReader reader(payload);
    while (reader.has_more()) {
        try_read(reader, [](PayloadReader& r) { r.peek_next_param_size(); });
        try_read(reader, [](PayloadReader& r) { r.read_bytes(); });
        try_read(reader, [](PayloadReader& r) { r.read_string(); });
        try_read(reader, [](PayloadReader& r) { r.read_bool(); });
        try_read(reader, [](PayloadReader& r) { r.read_uint16(); });
        try_read(reader, [](PayloadReader& r) { r.read_uint32(); });
        try {
            // Only this read acts on the loop's own reader, so each pass moves on by one
            // parameter. If it throws with data still left, the loop stops instead of repeating
            // the same offset.
            reader.read_param_bytes();
        } catch (const RuntimeError&) {
            // A missing length leaves the offset; a short content drains it.
            if (reader.has_more()) break;
        }
    }
    return 0;
}
