#pragma once
// TLS start-up. OpenSSL 3 locks for itself, so the start-up only initialises
// the library, seeds it and builds the one client context every outgoing TLS
// connection shares.

#include <openssl/ssl.h>

void SSL_thread_setup();
// The shared client context; NULL before SSL_thread_setup.
SSL_CTX* ssl_client_context();
