// ICP scoring: one QUERY to every ICP candidate from one socket, one wait
// of at most the cache section's ICP time-out for all the answers, and
// scores from the answers. A peer that stays silent rests ICP_PEER_REST
// seconds.

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "core/url.h"
#include "engine/cache/cache.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/net/socket.h"
#include "engine/upstream/forward.h"
#include "engine/upstream/icp.h"

namespace {

// The wait without a cache section to say otherwise.
constexpr int ICP_TIMEOUT_DEFAULT_MS = 2000;

int icp_timeout_ms() {
    int timeout = cache_section != NULL ? cache_section->icptimeout_get() : ICP_TIMEOUT_DEFAULT_MS;
    return timeout > 0 ? timeout : 0;
}

in_addr address_of(const char* text) {
    in_addr address;
    if (text == NULL || inet_pton(AF_INET, text, &address) != 1) address.s_addr = htonl(INADDR_ANY);
    return address;
}

// Peers key objects by URL: on the scheme's own port the URL names none.
std::string query_url(const HEADER* request) {
    const char* scheme = request->protocol != NULL ? request->protocol : "";
    if (request->host != NULL && request->file != NULL && request->port == protocol_port(scheme))
        return std::string(scheme) + "://" + request->host + request->file;
    return request->url != NULL ? request->url : "";
}

// Whether the peer rests after a silence; a rest that is over is ended.
bool peer_resting(ForwardSection* section, const Forward* entry, time_t now) {
    time_t failed = section->get_status(entry);
    if (failed == 0) return false;
    if (now - failed < ICP_PEER_REST) return true;
    section->set_status(entry, 0);
    return false;
}

// Files the answer under the candidate whose query has its number: true
// when one was waiting for it.
bool answer_file(std::vector<proxy_candidate>& candidates, const icp_packet& answer) {
    for (proxy_candidate& candidate : candidates) {
        if (!candidate.queried || candidate.answer != ICP_NOANSWER || candidate.reqnum != answer.reqnum()) continue;
        candidate.answer = answer.opcode();
        return true;
    }
    return false;
}

// Reads answers until every query has one or the time-out is spent.
void answers_await(int sock, icp_packet* packet, std::vector<proxy_candidate>& candidates, int outstanding,
                   int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (outstanding > 0) {
        // Rounded up: the wait never ends before the time-out is spent.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0 || wait_descriptor(sock, POLLIN, static_cast<int>(left)) <= 0) return;
        sockaddr_in from;
        if (icp_packet_receive(sock, &from, packet) < 0) {
            putlog(LOG_ICP, "error: failed to receive ICP packet");
            continue;
        }
        char sender[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof(sender));
        putlog(LOG_ICP, "response opcode from %s:%d: %s", sender, ntohs(from.sin_port),
               icp_opcode_name(packet->opcode()));
        if (answer_file(candidates, *packet)) outstanding--;
        else putlog(LOG_ICP, "error: received unknown ICP response number");
    }
}

unsigned answer_score(const proxy_candidate& candidate) {
    bool hit = candidate.answer == ICP_OP_HIT;
    if (candidate.forward->icp == FORWARD_ICP_SIBLING) return hit ? ICP_SCORE_SIBLING_HIT : 0;
    if (hit) return ICP_SCORE_PARENT_HIT;
    return candidate.answer == ICP_OP_MISS ? ICP_SCORE_PARENT_MISS : 0;
}

}  // namespace

void ForwardSection::peer_select_icp(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates) {
    bool any_peer = false;
    for (proxy_candidate& candidate : candidates) {
        candidate.priority = 0;
        candidate.answer = ICP_NOANSWER;
        candidate.queried = false;
        any_peer = any_peer || candidate.forward->icp_queryable;
    }
    if (!any_peer) return;
    icp_packet packet;
    std::string url = query_url(connection->request);
    if (!icp_query_build(&packet, url.c_str(), address_of(connection->interface_ip), address_of(connection->client_ip)))
        return;
    time_t now = time(NULL);
    int sock = -1;
    int sent = 0;
    for (proxy_candidate& candidate : candidates) {
        const Forward* entry = candidate.forward;
        if (!entry->icp_queryable || peer_resting(this, entry, now)) continue;
        if (sock < 0 && (sock = icp_socket_open(0)) < 0) continue;
        candidate.reqnum = static_cast<uint32_t>(rand());
        packet.set_reqnum(candidate.reqnum);
        if (!icp_packet_send(sock, &entry->icp_address, &packet)) {
            putlog(LOG_FORWARDING, "error: failed to send an ICP query to %s", entry->host.c_str());
            continue;
        }
        candidate.queried = true;
        sent++;
    }
    if (sock < 0) return;
    answers_await(sock, &packet, candidates, sent, icp_timeout_ms());
    close(sock);
    for (proxy_candidate& candidate : candidates) {
        if (!candidate.queried) continue;
        if (candidate.answer == ICP_NOANSWER) {
            putlog(LOG_FORWARDING, "error: no ICP response received from %s", candidate.forward->host.c_str());
            set_status(candidate.forward, 1);
        }
        candidate.priority = answer_score(candidate);
    }
}
