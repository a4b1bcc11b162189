// Chunked bodies as a peer sends them before it closes: chunk-size lines,
// chunk data, the line ends after each chunk and the trailer. The body is
// collected into a buffer by the body reader the relay uses, and separately
// relayed to the other side; the relayed stream, framed afresh, must collect
// to the same body.

#include <string>

#include "core/filebuf.h"
#include "engine/http/http_body.h"
#include "engine/http/proto_http.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
#include "engine/net/socket.h"
#include "fuzz_support.h"

namespace {

// A small limit, so that the limit check is reached by short inputs too.
constexpr int64_t COLLECT_LIMIT = 4096;
// Longer streams are cut: the relayed stream, which may be half as long
// again (every line end becomes CR LF), is read back through a fuzz socket.
constexpr size_t STREAM_MAX = FUZZ_SOCKET_INPUT_MAX / 2;

struct Collected {
    bool whole;
    std::string body;
};

Collected collect(const std::string& stream, int64_t limit) {
    // The body comes from the client side, so the record has a client.
    CONNECTION_T* connection = connection_new();
    connection->client = fuzz_socket_sending(stream);
    Filebuf buf;
    BodyReader reader(connection, SIDE_CLIENT, BODY_CHUNKED);
    CollectResult result = http_collect_body(connection, SIDE_CLIENT, &reader, &buf, limit);
    FUZZ_CHECK((result == COLLECT_FAILED) == ((connection->flags & CONN_FAILED) != 0));
    // Past the limit, collecting stops within a block.
    FUZZ_CHECK(buf.size <= limit + socket_block_size());
    FUZZ_CHECK(result == COLLECT_OVER_LIMIT || buf.size <= limit);
    bool whole = result == COLLECT_WHOLE;
    Collected collected{whole, std::string(buf.data != NULL ? buf.data : "", static_cast<size_t>(buf.size))};
    fuzz_connection_free(connection);
    return collected;
}

struct Relayed {
    bool whole;
    int64_t data_bytes;
    std::string stream;
};

Relayed relay(const std::string& stream) {
    CONNECTION_T* connection = connection_new();
    connection->client = fuzz_socket_sending(stream);
    FuzzSink sink;
    connection->server = sink.socket();
    BodyReader reader(connection, SIDE_CLIENT, BODY_CHUNKED);
    RelayPlan plan;
    plan.chunked = true;
    int64_t data_bytes = http_relay_body(connection, SIDE_CLIENT, &reader, plan);
    bool whole = !(connection->flags & CONN_FAILED);
    fuzz_connection_free(connection);
    return Relayed{whole, data_bytes, sink.take()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string stream = fuzz_bytes(data, size < STREAM_MAX ? size : STREAM_MAX);
    collect(stream, COLLECT_LIMIT);
    Collected direct = collect(stream, HTTP_BUFFER_CEILING);

    Relayed relayed = relay(stream);
    FUZZ_CHECK(relayed.whole == direct.whole);
    if (direct.whole) {
        FUZZ_CHECK(relayed.data_bytes == static_cast<int64_t>(direct.body.size()));
        Collected again = collect(relayed.stream, HTTP_BUFFER_CEILING);
        FUZZ_CHECK(again.whole);
        FUZZ_CHECK(again.body == direct.body);
    }
    return 0;
}
