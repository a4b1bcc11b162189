#pragma once
// The request road: the worker loop that serves a client connection request
// after request, and the order in which every part of the proxy sees one
// request, from the first byte of its head to the protocol handler.

struct CONNECTION_T;

// The body of every request worker; never returns before the thread ends.
void* process_entry(void* arg);

// Serves one request; afterwards CONNECTION_T.keepalive_client says whether
// the connection may carry another. The result is not used.
int handle_request(CONNECTION_T* connection);

// Applies a "bypass" command to CONNECTION_T.bypass, when the connection has
// the right to bypass.
void bypass_check(CONNECTION_T* connection);

// The milliseconds a worker waits on a kept-alive client for its next
// request before it hands the connection to the pool:
// (threads - slot) x pool_timeout seconds / (threads + factor x slot), a
// factor below 1 counting as 1, at most a day. Never negative, never
// overflowing. Counted in milliseconds rather than whole seconds: in whole
// seconds every slot but the first waits 0 with the default -C 1, and each
// request of a busy keep-alive connection then travels through the pool and
// a second worker.
int keepalive_wait_ms(int slot, int threads, int pool_timeout, int factor);
