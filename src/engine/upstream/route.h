#pragma once
// The forwarding decision taken before every connection attempt. The route
// starts direct and the upstream of an earlier decision is forgotten, its
// credentials included, so that they never reach another upstream; then the
// chooser the forwarding rules register may name an upstream by setting
// CONNECTION_T.forward_type, proxy_host and proxy_port, and the upstream's
// proxy_user, proxy_password and proxy_domain.

struct CONNECTION_T;

typedef void (*route_chooser_t)(CONNECTION_T* connection);

// Registers the chooser; NULL sends every request direct.
void route_chooser_set(route_chooser_t chooser);

// Decides the connection's route for its request.
void route_choose(CONNECTION_T* connection);
