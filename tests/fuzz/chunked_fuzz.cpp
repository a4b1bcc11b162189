// Chunked bodies as a peer sends them before it closes: chunk-size lines,
// chunk data, the line ends after each chunk and the trailer. The body is
// collected into a buffer, and separately relayed to the other side; the
// relayed stream, framed afresh, must collect to the same body.

#include <string>

#include "core/filebuf.h"
#include "engine/net/connection.h"
#include "engine/net/network.h"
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
    CONNECTION_T* connection = fuzz_connection();
    connection->client = fuzz_socket_sending(stream);
    Filebuf buf;
    int whole = net_filebuf_read_chunked(&buf, connection, SIDE_CLIENT, limit);
    FUZZ_CHECK(whole == 0 || whole == 1);
    FUZZ_CHECK((whole == 1) == !(connection->flags & CONN_FAILED));
    FUZZ_CHECK(buf.size <= limit);
    Collected collected{whole == 1, std::string(buf.data != NULL ? buf.data : "", static_cast<size_t>(buf.size))};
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
    int64_t data_bytes = net_transfer_chunked(connection, SIDE_CLIENT);
    bool whole = !(connection->flags & CONN_FAILED);
    fuzz_connection_free(connection);
    return Relayed{whole, data_bytes, sink.take()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    std::string stream = fuzz_bytes(data, size < STREAM_MAX ? size : STREAM_MAX);
    collect(stream, COLLECT_LIMIT);
    Collected direct = collect(stream, NET_FILEBUF_MAX);

    Relayed relayed = relay(stream);
    FUZZ_CHECK(relayed.whole == direct.whole);
    if (direct.whole) {
        FUZZ_CHECK(relayed.data_bytes == static_cast<int64_t>(direct.body.size()));
        Collected again = collect(relayed.stream, NET_FILEBUF_MAX);
        FUZZ_CHECK(again.whole);
        FUZZ_CHECK(again.body == direct.body);
    }
    return 0;
}
