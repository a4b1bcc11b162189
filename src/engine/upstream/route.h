#pragma once
// The forwarding decision taken before every connection attempt. The route
// starts direct and the upstream of an earlier decision is forgotten, its
// credentials included, so that they never reach another upstream; then the
// forwarding rules (ForwardSection::forward_do) may name an upstream by
// setting CONNECTION_T.forward_type, proxy_host and proxy_port, and the
// upstream's proxy_user, proxy_password and proxy_domain. A loadable module
// may register a chooser that decides in their place.

struct CONNECTION_T;

typedef void (*route_chooser_t)(CONNECTION_T* connection);

// Registers the chooser; NULL gives the decision back to the forwarding rules.
void route_chooser_set(route_chooser_t chooser);

// Decides the connection's route for its request.
void route_choose(CONNECTION_T* connection);
