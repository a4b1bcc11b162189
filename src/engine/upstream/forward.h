#pragma once
// The section "forward": the upstream proxies a request may go through.
// Before every connection attempt forward_do collects the entries that fit
// the request, scores them (by the CARP hash of the URL, or by asking the
// ICP peers whether they hold the object) and names the winner's route on
// the connection; without a winner the request goes direct.
//
// A decision works on a snapshot of the entries taken under the read lock
// and released at once, so that the wait for ICP answers holds no lock. The
// time of an ICP peer's last silence lives in its entry, under status_mutex,
// and a peer silent less than ICP_PEER_REST seconds ago is not asked.

#include <netinet/in.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/rules/rule.h"
#include "config/section.h"

struct CONNECTION_T;

constexpr int FORWARD_ICP_NONE = 0;
constexpr int FORWARD_ICP_PARENT = 1;
constexpr int FORWARD_ICP_SIBLING = 2;

// The request kinds of an entry's protocols mask; other schemes pass it.
constexpr unsigned FORWARD_PROTO_HTTP = 1;
constexpr unsigned FORWARD_PROTO_FTP = 2;
constexpr unsigned FORWARD_PROTO_CONNECT = 4;

// The port an entry's -1 stands for.
constexpr int FORWARD_DEFAULT_PORT = 3128;
constexpr int FORWARD_DEFAULT_CONNECT_PORT = 443;

// The access log's peer code of an upstream chosen by CARP.
constexpr int FORWARD_CARP_PEERCODE = 20;

// Seconds an ICP peer that did not answer is left out.
constexpr time_t ICP_PEER_REST = 30;

// ICP scores: what a peer's answer is worth.
constexpr unsigned ICP_SCORE_SIBLING_HIT = 1000;
constexpr unsigned ICP_SCORE_PARENT_HIT = 100;
constexpr unsigned ICP_SCORE_PARENT_MISS = 10;
// Outside CARP mode, an entry that is no ICP peer.
constexpr unsigned FORWARD_SCORE_DEFAULT = 1;

// One upstream entry.
class Forward {
public:
    RuleHead head;
    std::string host;  // also the CARP member name; empty ends the walk
    std::string username;
    std::string password;
    std::string domain;
    int port = -1;
    int icp = FORWARD_ICP_NONE;
    int icpport = 0;
    int type = 0;  // FORWARD_HTTP and the other route types
    unsigned protocols = 0;

    // Filled by the section's rebuild: the peer's ICP address, when the
    // entry is an ICP peer whose host is a dotted IPv4 address with a port.
    bool icp_queryable = false;
    sockaddr_in icp_address{};

    bool is_icp_peer() const { return icp == FORWARD_ICP_PARENT || icp == FORWARD_ICP_SIBLING; }
    // The port connections go to: -1 stands for 443 for a CONNECT proxy and
    // 3128 for every other type.
    int port_effective() const;

private:
    friend class ForwardSection;
    mutable time_t status = 0;  // time of the last ICP silence, 0 = usable; under status_mutex
};

// The section-level values.
struct ForwardSettings {
    int enabled = 0;
    int carp = 0;
    unsigned carp_modulus = 0;
};

// What one decision reads: the values and entries of one rebuild.
struct ForwardRules {
    ForwardSettings settings;
    std::vector<Forward> entries;
};

// One scored entry of one request.
struct proxy_candidate {
    uint32_t reqnum = 0;     // request number of its ICP query
    unsigned priority = 0;   // its score; the largest wins
    int answer = 0;          // the opcode its ICP peer answered, ICP_NOANSWER when none
    bool queried = false;    // an ICP query went to it
    const Forward* forward = nullptr;
};

class ForwardSection : public Section {
public:
    ForwardSection();
    void update() override;

    // Names the connection's upstream for its request, or leaves the route
    // as the caller set it (direct). On a choice the route type, host and
    // port and the entry's own credentials are set (an entry without them
    // leaves none), and "forwarding to %s:%d" is logged. Returns 0.
    int forward_do(CONNECTION_T* connection);

    // Scores the candidates and picks one among the best, setting the peer
    // code; NULL for a direct route. `own_name` is the proxy's own name,
    // its CARP member name.
    const Forward* proxy_select(CONNECTION_T* connection, const ForwardRules& rules, const std::string& own_name,
                                std::vector<proxy_candidate>& candidates);
    void peer_select_carp(CONNECTION_T* connection, const ForwardRules& rules,
                          std::vector<proxy_candidate>& candidates);
    // Asks every ICP candidate at once and waits up to the cache section's
    // ICP time-out in all for their answers.
    void peer_select_icp(CONNECTION_T* connection, std::vector<proxy_candidate>& candidates);

    // The CARP score of a URL for a member, with the current modulus.
    unsigned carp_hash(const char* url, const char* member) const;

    time_t get_status(const Forward* entry) const;
    // A non-zero `failed` stores now, zero clears.
    void set_status(const Forward* entry, int failed);

    // The entries and values of the last rebuild; kept alive by the holder.
    std::shared_ptr<const ForwardRules> rules_get() const;

private:
    // The entries that fit the request, up to the first empty host that
    // does; an entry naming the proxy itself never does.
    void candidates_collect(const CONNECTION_T* connection, const ForwardRules& rules, const std::string& own_name,
                            std::vector<proxy_candidate>* candidates) const;

    std::shared_ptr<const ForwardRules> rules;
    // A copy of the enabled switch, read without the lock, so that a proxy
    // that forwards nothing takes no lock for it per request.
    std::atomic<bool> enabled_hint{false};
    mutable std::mutex status_mutex;
};

extern ForwardSection* forward_section;

// The CARP hash of a URL for a member name, every byte taken as a signed
// 8-bit value; a non-zero modulus takes the score modulo it.
unsigned carp_score(const char* url, const char* member, unsigned modulus);
