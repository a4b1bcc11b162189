#include "core/ssl.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "core/log.h"

namespace {

constexpr int SEED_BYTES = 1024;
SSL_CTX* client_context = NULL;

void seed_random() {
    unsigned char seed[SEED_BYTES];
    // Values 0 to 254, as the seed has always been made; OpenSSL seeds itself
    // from the system as well, so this only adds to its entropy.
    for (unsigned char& byte : seed) byte = static_cast<unsigned char>(rand() % 255);
    RAND_seed(seed, sizeof(seed));
}

}  // namespace

void SSL_thread_setup() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
    seed_random();
    if (client_context != NULL) return;
    client_context = SSL_CTX_new(TLS_client_method());
    if (client_context == NULL) {
        putlog(LOG_ERROR, "unable to create the TLS client context: %s", ERR_error_string(ERR_get_error(), NULL));
        return;
    }
    // Servers are not verified: the proxy relays what the client asked for.
    SSL_CTX_set_verify(client_context, SSL_VERIFY_NONE, NULL);
    SSL_CTX_set_mode(client_context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
}

SSL_CTX* ssl_client_context() { return client_context; }
