/*
 * Checks Payload's wire form, which is a two-byte big-endian op code followed by the raw parameter
 * bytes. It also checks how PayloadBuilder encodes each type and how PayloadReader decodes
 * parameters in order. Each parameter is a two-byte big-endian length followed by that many bytes.
 * Integers are big-endian, while floats and doubles keep host byte order. Several tests pin down
 * which reader failures move the read offset and which leave it, since that decides what later
 * reads see.
 */
#include "core/payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "core/exceptions.h"
#include "support/expect_error.h"

using namespace Tamvix;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes encoded(const std::function<void(PayloadBuilder&)>& add) {
    // The op code does not affect the parameter bytes, so 0 is used here.
    PayloadBuilder builder(0);
    add(builder);
    return builder.build().parameters;
}

Bytes host_bytes(const void* value, size_t n) {
    // Copies the value's object bytes as the host lays them out, so expectations hold in host
    // order.
    Bytes out(n);
    std::memcpy(out.data(), value, n);
    return out;
}

Payload with_params(Bytes params) {
    Payload payload;
    payload.parameters = std::move(params);
    return payload;
}

}  // namespace

TEST(Payload, SerializeAndDeserialize) {
    const Payload payload = PayloadBuilder(0x1234).add_param(uint16_t{0x0102}).build();
    // Op code 0x1234 big-endian, then one parameter: the length 0x0002 and the value 0x0102.
    EXPECT_EQ(payload.serialize(), (Bytes{0x12, 0x34, 0x00, 0x02, 0x01, 0x02}));

    // Two bytes form just an op code; whatever follows, here nothing, becomes the parameters.
    const Payload empty = Payload::deserialize({0xAB, 0xCD});
    EXPECT_EQ(empty.op_code, 0xABCD);
    EXPECT_TRUE(empty.parameters.empty());

    const Payload back = Payload::deserialize(payload.serialize());
    EXPECT_EQ(back.op_code, 0x1234);
    EXPECT_EQ(back.parameters, payload.parameters);

    // Input shorter than the two op-code bytes is refused.
    EXPECT_ERROR(Payload::deserialize({0x01}), RuntimeError, "Data too small to be a valid payload.");
    EXPECT_ERROR(Payload::deserialize({}), RuntimeError, "Data too small to be a valid payload.");
}

TEST(PayloadBuilder, EncodesEveryWidthAndSign) {
    // The first float case spells 1.0f's IEEE 754 pattern 0x3F800000 in little-endian order, so it
    // holds only on a little-endian host. The double case and the second float case build their
    // expectation with host_bytes and hold on any host.
    const float one_f = 1.0f;
    const double pi = 3.141592653589793;
    struct Case {
        const char* what;
        std::function<void(PayloadBuilder&)> add;
        Bytes expected;
    };
    // Each entry is a two-byte big-endian length, then the value. Integers are big-endian two's
    // complement, so int16 -2 is FF FE and INT64_MIN is 0x80 then seven zeros; bool is one byte, 0
    // or 1.
    const Case cases[] = {
        {"bool true", [](auto& b) { b.add_param(true); }, {0, 1, 1}},
        {"bool false", [](auto& b) { b.add_param(false); }, {0, 1, 0}},
        {"int8 -1", [](auto& b) { b.add_param(int8_t{-1}); }, {0, 1, 0xFF}},
        {"uint8 200", [](auto& b) { b.add_param(uint8_t{200}); }, {0, 1, 200}},
        {"int16 -2", [](auto& b) { b.add_param(int16_t{-2}); }, {0, 2, 0xFF, 0xFE}},
        {"uint16", [](auto& b) { b.add_param(uint16_t{0xA1B2}); }, {0, 2, 0xA1, 0xB2}},
        {"int32 -2", [](auto& b) { b.add_param(int32_t{-2}); }, {0, 4, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"uint32", [](auto& b) { b.add_param(uint32_t{0x01020304}); }, {0, 4, 1, 2, 3, 4}},
        {"int64 min", [](auto& b) { b.add_param(INT64_MIN); }, {0, 8, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"uint64", [](auto& b) { b.add_param(uint64_t{0x0102030405060708}); }, {0, 8, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"float 1.0 host order", [](auto& b) { b.add_param(1.0f); }, {0, 4, 0x00, 0x00, 0x80, 0x3F}},
        {"double host order", [&](auto& b) { b.add_param(pi); },
         [&] { Bytes v{0, 8}; Bytes h = host_bytes(&pi, 8); v.insert(v.end(), h.begin(), h.end()); return v; }()},
        {"float via memcpy", [&](auto& b) { b.add_param(one_f); },
         [&] { Bytes v{0, 4}; Bytes h = host_bytes(&one_f, 4); v.insert(v.end(), h.begin(), h.end()); return v; }()},
        {"string", [](auto& b) { b.add_param(std::string("ab")); }, {0, 2, 'a', 'b'}},
        {"c string", [](auto& b) { b.add_param("abc"); }, {0, 3, 'a', 'b', 'c'}},
        {"empty string", [](auto& b) { b.add_param(std::string()); }, {0, 0}},
        {"empty bytes", [](auto& b) { b.add_param(Bytes{}); }, {0, 0}},
        {"bytes", [](auto& b) { b.add_param(Bytes{9, 8, 7}); }, {0, 3, 9, 8, 7}},
        {"chain", [](auto& b) { b.add_param(uint8_t{1}).add_param(true); }, {0, 1, 1, 0, 1, 1}},
    };
    // A C string is written without its terminating zero. add_param returns the builder, so calls
    // chain and append in call order.
    for (const Case& c : cases) EXPECT_EQ(encoded(c.add), c.expected) << c.what;
}

TEST(PayloadBuilder, LimitIs65535Bytes) {
    // The length prefix is two bytes, so 65535 is the largest size. The first call fits and writes
    // the prefix 0xFFFF plus 65535 bytes, 65537 in all.
    PayloadBuilder builder(1);
    builder.add_param(Bytes(65535, 0xAA));
    EXPECT_ERROR(builder.add_param(Bytes(65536, 0xBB)), RuntimeError,
                 "Parameter size exceeds maximum of 65535 bytes.");
    EXPECT_ERROR(builder.add_param(std::string(65536, 'x')), RuntimeError,
                 "Parameter size exceeds maximum of 65535 bytes.");
    const Payload payload = builder.build();
    ASSERT_EQ(payload.parameters.size(), 65537u);  // the failed calls appended nothing
    EXPECT_EQ(payload.parameters[0], 0xFF);
    EXPECT_EQ(payload.parameters[1], 0xFF);
}

TEST(PayloadBuilder, NullTextIsRefusedAndAppendsNothing) {
    PayloadBuilder builder(1);
    const char* null_text = nullptr;
    // A null const char* throws std::logic_error, which is not the family's LogicError.
    EXPECT_THROW(builder.add_param(null_text), std::logic_error);
    EXPECT_TRUE(builder.build().parameters.empty());
}

TEST(PayloadBuilder, BuildMovesTheBytesOut) {
    PayloadBuilder builder(7);
    builder.add_param(uint8_t{1});
    // build moves the parameters out but keeps the op code. A second build therefore gives op code
    // 7 with no parameters, and later calls start a fresh list.
    const Payload first = builder.build();
    EXPECT_EQ(first.op_code, 7);
    EXPECT_EQ(first.parameters, (Bytes{0, 1, 1}));
    const Payload second = builder.build();
    EXPECT_EQ(second.op_code, 7);
    EXPECT_TRUE(second.parameters.empty());
    builder.add_param(uint8_t{2});
    EXPECT_EQ(builder.build().parameters, (Bytes{0, 1, 2}));
}

TEST(PayloadReader, ReadsInOrder) {
    const Payload payload = PayloadBuilder(1)
                                .add_param(std::string("hi"))
                                .add_param(Bytes{1, 2})
                                .add_param(true)
                                .add_param(uint16_t{0xBEEF})
                                .add_param(uint32_t{0xDEADBEEF})
                                .build();
    PayloadReader reader(payload);
    // Peeking gives the length without moving on, so read_string still gets "hi".
    EXPECT_EQ(reader.peek_next_param_size(), 2u);
    EXPECT_EQ(reader.read_string(), "hi");
    EXPECT_EQ(reader.read_bytes(), (Bytes{1, 2}));
    EXPECT_TRUE(reader.read_bool());
    EXPECT_EQ(reader.read_uint16(), 0xBEEF);
    EXPECT_TRUE(reader.has_more());
    EXPECT_EQ(reader.read_uint32(), 0xDEADBEEFu);
    EXPECT_FALSE(reader.has_more());
}

TEST(PayloadReader, CopiesReadIndependently) {
    const Payload payload = PayloadBuilder(1).add_param(uint8_t{1}).add_param(uint8_t{2}).build();
    PayloadReader a(payload);
    a.read_bytes();
    // The copy starts at a's offset, past the first parameter, and reading from one does not move
    // the other.
    PayloadReader b = a;
    EXPECT_EQ(b.read_bytes(), Bytes{2});
    EXPECT_EQ(a.read_bytes(), Bytes{2});
}

TEST(PayloadReader, AnyNonZeroByteIsTrue) {
    // with_params writes raw parameter bytes, here two one-byte values, 0x02 and 0x00.
    const Payload payload = with_params({0, 1, 0x02, 0, 1, 0x00});
    PayloadReader reader(payload);
    EXPECT_TRUE(reader.read_bool());
    EXPECT_FALSE(reader.read_bool());
}

TEST(PayloadReader, LengthPastTheEndDrainsTheReader) {
    const Payload payload = with_params({0x00, 0x05, 0x41, 0x42});
    PayloadReader reader(payload);
    EXPECT_TRUE(reader.has_more());
    EXPECT_EQ(reader.peek_next_param_size(), 5u);
    // The length says 5 but only 2 bytes follow. The failed read moves the offset to the end, so
    // nothing is left.
    EXPECT_ERROR(reader.read_param_bytes(), RuntimeError,
                 "Invalid payload data: not enough data for parameter content.");
    EXPECT_FALSE(reader.has_more());
}

TEST(PayloadReader, MissingLengthLeavesTheOffset) {
    const Payload payload = with_params({0x00});
    PayloadReader reader(payload);
    EXPECT_TRUE(reader.has_more());
    // One byte cannot hold a two-byte length. This failure leaves the offset where it was, so
    // has_more stays true and every later read fails the same way.
    EXPECT_ERROR(reader.read_param_bytes(), RuntimeError,
                 "Invalid payload data: not enough data for parameter length.");
    EXPECT_TRUE(reader.has_more());
    // peek reports with its own wording, "to read" rather than "for".
    EXPECT_ERROR(reader.peek_next_param_size(), RuntimeError,
                 "Invalid payload data: not enough data to read parameter length.");
    EXPECT_ERROR(reader.read_bool(), RuntimeError, "Invalid payload data: not enough data for parameter length.");
}

TEST(PayloadReader, SizeMismatchConsumesTheParameter) {
    const Payload payload = PayloadBuilder(1).add_param(uint16_t{5}).add_param(uint16_t{6}).build();
    const char* mismatch = "Invalid payload data: parameter size mismatch for the requested type.";
    PayloadReader reader(payload);
    // Each typed read needs exactly its type's width. read_uint32 on the 2-byte value fails but
    // still steps past it, so the next read gets 6.
    EXPECT_ERROR(reader.read_uint32(), RuntimeError, mismatch);
    EXPECT_EQ(reader.read_uint16(), 6);

    PayloadReader again(payload);
    EXPECT_ERROR(again.read_bool(), RuntimeError, mismatch);
    // A 3-byte value is also refused for uint16: the width must match exactly, not merely be large
    // enough.
    EXPECT_ERROR(PayloadReader(with_params({0, 3, 1, 2, 3})).read_uint16(), RuntimeError, mismatch);
}

TEST(PayloadReader, SeesReplacedBytesAtItsOffset) {
    Payload payload = PayloadBuilder(1).add_param(uint8_t{1}).add_param(uint8_t{2}).build();
    // The reader works on the payload it was given, not on a snapshot of it, so it sees the bytes
    // replaced below.
    PayloadReader reader(payload);
    reader.read_bytes();
    payload.parameters = {0, 1};  // shorter than the offset
    // The offset is 3 after the first parameter and now lies past size 2, so has_more is false and
    // reads fail at the length.
    EXPECT_FALSE(reader.has_more());
    EXPECT_ERROR(reader.read_bytes(), RuntimeError, "Invalid payload data: not enough data for parameter length.");
}

TEST(PayloadReader, RemainingBytesReadTheSame) {
    const Payload payload = PayloadBuilder(1).add_param(uint32_t{7}).add_param(std::string("rest")).build();
    PayloadReader reader(payload);
    reader.read_uint32();
    Payload tail;
    // remaining_bytes copies from the offset to the end, and those bytes parse as a payload of
    // their own.
    tail.parameters = reader.remaining_bytes();
    EXPECT_EQ(PayloadReader(tail).read_string(), "rest");
    reader.read_string();
    EXPECT_TRUE(reader.remaining_bytes().empty());
}

TEST(PayloadReader, ParamSpanTellsWhereTheValueLies) {
    const Payload payload = PayloadBuilder(1).add_param(uint8_t{9}).add_param(std::string("abc")).build();
    PayloadReader reader(payload);
    // Each span is {value offset, value length}. The first value is 1 byte at offset 2, after its
    // prefix at 0. The second is 3 bytes at offset 5, after its prefix at 3, ending at 8.
    EXPECT_EQ(reader.read_param_span(), (std::pair<size_t, size_t>{2, 1}));
    EXPECT_EQ(reader.read_param_span(), (std::pair<size_t, size_t>{5, 3}));
    EXPECT_FALSE(reader.has_more());
    EXPECT_ERROR(reader.read_param_span(), RuntimeError, "Invalid payload data: not enough data for parameter length.");
}
