#pragma once
// The section "network": the listening addresses (opened once at start-up)
// and the source addresses of outgoing connections by profile.

#include <netinet/in.h>

#include <string>
#include <vector>

#include "config/rules/rule.h"
#include "config/section.h"

struct CONNECTION_T;

// A listener rule.
struct ListenRule {
    int enabled = 0;  // only 1 opens it
    std::string comment;
    int port = 0;     // -1 opens nothing
    std::string address;
};

// A source-address rule: the first enabled one whose profiles match.
struct InterfaceRule {
    RuleHead head;
    std::string address;
};

class NetworkSection : public Section {
public:
    NetworkSection();
    void update() override;
    // Opens a listener for every enabled listener rule whose port is not -1:
    // the number of listeners it tried to open.
    int check();
    // The source address for the connection's outgoing connections: that of
    // the first enabled rule whose profiles match, else any address (0).
    struct in_addr interface_select(CONNECTION_T* connection);

private:
    std::vector<ListenRule> listeners;
    std::vector<InterfaceRule> interfaces;
};

extern NetworkSection* network_section;
