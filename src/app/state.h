#pragma once
// The process-wide state as start-up builds it: `global` with its log ring,
// DNS cache and timers, then the client and server pools and the credential
// cache, which the descriptor-exhaustion clean-up and SIGHUP empty.

void process_state_create();
