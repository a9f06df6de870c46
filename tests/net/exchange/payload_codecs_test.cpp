/*
 * Checks the framing helpers from packet_router. request_payload and request_parts put a request
 * id before the caller's parameters, response_payload and response_parts put a response id before
 * the whole serialized payload, and the stream helpers carry stream ids, an optional op code and
 * data chunks. The readers (read_response, take_response, read_stream_start, take_stream_data,
 * read_stream_id) must give back what was written and throw RuntimeError on malformed parameters.
 * The last test checks that route_payload sends each frame, by the configured reserved op codes,
 * to the response, stream start, registered stream or catch-all callback.
 */
#include "net/exchange/packet_router.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/exceptions.h"
#include "core/handshake.h"
#include "core/stream.h"
#include "support/endpoint_keys.h"

using namespace Tamvix;
using namespace Tamvix::net;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a payload from raw parameter bytes, skipping the builder, to get exact sizes and
// malformed frames.
Payload with_bytes(uint16_t op_code, Bytes parameters) { return Payload{op_code, std::move(parameters)}; }

TEST(Frames, RequestCarriesItsIdBeforeTheCallersParameters) {
    const Payload calls[] = {PayloadBuilder(3).build(), PayloadBuilder(3).add_param(uint8_t{1}).add_param("x").build()};
    for (const Payload& call : calls) {
        // The largest id checks that all 32 bits survive. The frame keeps the call's op code, and
        // the caller's bytes follow the id with no added framing.
        const Payload request = request_payload(0xFFFFFFFF, call);
        EXPECT_EQ(request.op_code, 3);
        PayloadReader reader(request);
        EXPECT_EQ(reader.read_uint32(), 0xFFFFFFFFu);
        EXPECT_EQ(reader.remaining_bytes(), call.parameters);
    }
}

TEST(Frames, ResponseRoundTrip) {
    const struct {
        const char* name;
        Payload response;
    } cases[] = {
        {"no parameters", PayloadBuilder(0).build()},
        {"parameters", PayloadBuilder(0xFFFF).add_param("answer").add_param(uint32_t{9}).build()},
        // The serialized response is one parameter: its op code and bytes fill it.
        {"the largest", with_bytes(4, Bytes(PayloadBuilder::max_param_size - 2, 0xAB))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame takes the op code it is given, 0xFFF0, not the response's.
        const Payload frame = response_payload(0xFFF0, 77, c.response);
        EXPECT_EQ(frame.op_code, 0xFFF0);
        const Response read = read_response(frame);
        EXPECT_EQ(read.request_id, 77u);
        EXPECT_EQ(read.payload.op_code, c.response.op_code);
        EXPECT_EQ(read.payload.parameters, c.response.parameters);
    }
    // max_param_size - 1 raw bytes plus the two-byte op code is one byte over what a single
    // parameter holds, so building the response throws.
    EXPECT_THROW(response_payload(0xFFF0, 77, with_bytes(4, Bytes(PayloadBuilder::max_param_size - 1))), RuntimeError);
}

// Requests and responses are sealed from parts over the caller's payload:
// the packet holds exactly the bytes the builder would write, whatever the
// size of either piece.
TEST(Frames, PartsSealTheBuildersBytes) {
    const Payload calls[] = {PayloadBuilder(7).build(), PayloadBuilder(7).add_param("x").build(),
                             with_bytes(7, Bytes(PayloadBuilder::max_param_size - 2, 0x5C))};
    const Bytes key(Crypto::key_size, 0x11);
    for (const Payload& call : calls) {
        SCOPED_TRACE(call.parameters.size());
        const struct {
            PayloadParts parts;
            Payload built;
        } forms[] = {
            {request_parts(0x01020304, call),
             [&] {
                 // The reference request is the id as a uint32 parameter, then the call's
                 // parameter bytes appended raw.
                 Payload built = PayloadBuilder(7).add_param(uint32_t{0x01020304}).build();
                 built.parameters.insert(built.parameters.end(), call.parameters.begin(), call.parameters.end());
                 return built;
             }()},
            {response_parts(0xFFF0, 9, call), PayloadBuilder(0xFFF0).add_param(uint32_t{9}).add_param(call.serialize()).build()},
        };
        // Each form pairs the parts with what the builder writes. For the response, that is the id
        // and then the serialized call as one parameter.
        for (const auto& form : forms) {
            EXPECT_EQ(form.parts.to_payload().op_code, form.built.op_code);
            EXPECT_EQ(form.parts.to_payload().parameters, form.built.parameters);
            // The buffer is sized by packet_size for the parts and encrypted with counter 5.
            // Decrypting must give back that counter and the builder's payload.
            Bytes packet(Crypto::packet_size(form.parts));
            Crypto::encrypt_into(form.parts, 5, key.data(), packet.data());
            const Crypto::DecryptedResult opened = Crypto::decrypt(packet, key);
            EXPECT_EQ(opened.counter, 5u);
            EXPECT_EQ(opened.payload.op_code, form.built.op_code);
            EXPECT_EQ(opened.payload.parameters, form.built.parameters);
        }
    }
}

// Taking a response's bytes leaves what a copy would read, and ignores
// parameters after the response as the reader does.
TEST(Frames, TakenResponseMatchesTheReadOne) {
    Payload frame = response_payload(0xFFF0, 3, PayloadBuilder(4).add_param("value").build());
    PayloadBuilder extra(0);
    extra.add_param("later");
    const Bytes later = extra.build().parameters;
    frame.parameters.insert(frame.parameters.end(), later.begin(), later.end());
    // This is read from the frame before the frame is moved into take_response, so both see the
    // same bytes, including the trailing parameter.
    const Response read = read_response(frame);
    const Response taken = take_response(std::move(frame));
    EXPECT_EQ(taken.request_id, 3u);
    EXPECT_EQ(taken.payload.op_code, 4);
    EXPECT_EQ(taken.payload.parameters, read.payload.parameters);
    EXPECT_EQ(PayloadReader(taken.payload).read_string(), "value");
}

TEST(Frames, StreamStartCarriesTheOpCodeOnlyToPeersThatKnowIt) {
    const struct {
        const char* name;
        std::optional<uint16_t> op_code, version, read_back;
    } cases[] = {
        {"op code, 1.1", 5, V1_1, 5},
        {"op code 0, 1.1", 0, V1_1, 0},
        {"op code, 1.0", 5, V1_0, std::nullopt},
        {"op code, nothing negotiated", 5, std::nullopt, std::nullopt},
        {"no op code, 1.1", std::nullopt, V1_1, std::nullopt},
    };
    // Op code 0 reads back as 0, distinct from no op code. With 1.0, or nothing negotiated, the op
    // code is left out and reads back empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Payload frame = stream_start_payload(0xFFFD, 0xFFFFFFFE, c.op_code, c.version);
        EXPECT_EQ(frame.op_code, 0xFFFD);
        const StreamStart start = read_stream_start(frame);
        EXPECT_EQ(start.stream_id, 0xFFFFFFFEu);
        EXPECT_EQ(start.op_code, c.read_back);
    }
}

// The frames a Stream writes are the ones the endpoint reads back.
TEST(Frames, StreamFramesRoundTrip) {
    std::vector<Payload> sent;
    // The send callback collects every frame the stream writes, so each write can be read back
    // from sent.back().
    const auto stream = std::make_shared<Stream>(41, [&](Payload p) { sent.push_back(std::move(p)); }, std::nullopt);
    // Empty data, a few bytes, and a chunk filling a whole parameter must all round-trip.
    for (const Bytes& data : {Bytes{}, Bytes{1, 2, 3}, Bytes(PayloadBuilder::max_param_size, 7)}) {
        stream->write(data);
        StreamData chunk = take_stream_data(std::move(sent.back()));
        EXPECT_EQ(chunk.stream_id, 41u);
        EXPECT_EQ(chunk.data, data);
    }
    stream->end();
    stream->cancel();
    // end and cancel each write one frame, the last two sent, and both carry id 41.
    EXPECT_EQ(read_stream_id(sent[sent.size() - 2]), 41u);
    EXPECT_EQ(read_stream_id(sent.back()), 41u);

    // A parameter after the data is not part of it.
    StreamData chunk = take_stream_data(
        PayloadBuilder(Stream::data_op).add_param(uint32_t{2}).add_param(Bytes{1, 2}).add_param("x").build());
    // Only the first parameter after the id counts as data.
    EXPECT_EQ(chunk.data, (Bytes{1, 2}));
}

TEST(Frames, MalformedFramesThrow) {
    enum Reader { response, start, data, stream_id };
    const Bytes id{0, 4, 0, 0, 0, 1};  // a well-formed id parameter
    auto after_id = [&](Bytes rest) {
        Bytes all = id;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    // Each row breaks one reader's expectation; a well-formed id is a two-byte length of 4
    // followed by four bytes. For example, "response: bytes past the end" declares 9 bytes where
    // two follow, "too small for a payload" gives one byte where an op code needs two, and "stream
    // id: lone length byte" holds only half a length prefix.
    const struct {
        const char* name;
        Reader reader;
        Bytes parameters;
    } cases[] = {
        {"response: empty", response, {}},
        {"response: id only", response, id},
        {"response: short id", response, {0, 3, 0, 0, 1}},
        {"response: cut length", response, after_id({0})},
        {"response: bytes past the end", response, after_id({0, 9, 0, 1})},
        {"response: too small for a payload", response, after_id({0, 1, 7})},
        {"start: empty", start, {}},
        {"start: long id", start, {0, 5, 0, 0, 0, 0, 1}},
        {"start: one-byte op code", start, after_id({0, 1, 5})},
        {"start: cut op code", start, after_id({0, 2, 5})},
        {"data: empty", data, {}},
        {"data: id only", data, id},
        {"data: bytes past the end", data, after_id({0xFF, 0xFF, 1, 2})},
        {"data: short id", data, {0, 2, 0, 1, 0, 0}},
        {"stream id: empty", stream_id, {}},
        {"stream id: cut", stream_id, {0, 4, 0, 0}},
        {"stream id: lone length byte", stream_id, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Payload frame = with_bytes(1, c.parameters);
        switch (c.reader) {
            case response: EXPECT_THROW(read_response(frame), RuntimeError); break;
            case start: EXPECT_THROW(read_stream_start(frame), RuntimeError); break;
            case data: EXPECT_THROW(take_stream_data(std::move(frame)), RuntimeError); break;
            case stream_id: EXPECT_THROW(read_stream_id(frame), RuntimeError); break;
        }
    }
}

// Routing goes by the configuration's reserved op codes, not the defaults.
template <typename Keys>
class RoutePayloadTest : public ::testing::Test {
protected:
    Keys keys;
};
TYPED_TEST_SUITE(RoutePayloadTest, endpoint_keys::Both, endpoint_keys::Names);

TYPED_TEST(RoutePayloadTest, EachFrameGoesItsWay) {
    // The reserved op codes are moved to 100-104, so frames on the defaults 0xFFFF and
    // Stream::data_op must reach the catch-all like any application op code.
    ReservedOpcodes ops;
    ops.RESPONSE = 100;
    ops.STREAM_START = 101;
    ops.STREAM_DATA = 102;
    ops.STREAM_END = 103;
    ops.STREAM_CANCEL = 104;
    const uint32_t kStream = 3;
    const auto id_frame = [&](uint16_t op) { return PayloadBuilder(op).add_param(kStream).build(); };
    const struct {
        const char* name;
        Payload payload;
        const char* way;
    } cases[] = {
        {"response", response_payload(100, 9, PayloadBuilder(4).add_param("r").build()), "response 9 op 4"},
        {"stream start", stream_start_payload(101, kStream, 6, V1_1), "start 3 op 6"},
        {"stream data", PayloadBuilder(102).add_param(kStream).add_param(Bytes{1, 2}).build(), "data 2"},
        {"stream end", id_frame(103), "end"},
        {"stream cancel", id_frame(104), "cancel"},
        {"the default response op code", id_frame(0xFFFF), "other 65535"},
        {"the default stream data op code", id_frame(Stream::data_op), "other 65532"},
        {"an application op code", id_frame(5), "other 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        using Table = StreamTable<typename TypeParam::Key, typename TypeParam::Less>;
        // A fresh table per case registers stream 3 under the key, so data, end and cancel frames
        // find its handlers.
        Table streams(Table::Parity::odd);
        const auto key = this->keys.key(0);
        std::string way;
        const auto stream = std::make_shared<Stream>(kStream, [](Payload) {}, std::nullopt);
        stream->set_data_handler([&](Bytes data) { way = "data " + std::to_string(data.size()); });
        stream->set_end_handler([&] { way = "end"; });
        stream->set_cancel_handler([&] { way = "cancel"; });
        ASSERT_TRUE(streams.add(key, streams.peer_slot(kStream), stream));

        route_payload(
            ops, c.payload, streams, key,
            [&](uint32_t id, Payload response) {
                way = "response " + std::to_string(id) + " op " + std::to_string(response.op_code);
            },
            [&](const StreamStart& start) {
                // A start without an op code would show as op 0 here.
                way = "start " + std::to_string(start.stream_id) + " op " + std::to_string(start.op_code.value_or(0));
            },
            [&](Payload other) { way = "other " + std::to_string(other.op_code); });
        EXPECT_EQ(way, c.way);
    }
}

}  // namespace
