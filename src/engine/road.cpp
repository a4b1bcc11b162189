#include "core/threads.h"
#include "engine/connection.h"

// The worker body. Until the request road exists a worker only takes the
// connections handed to it and releases them.
void* process_entry(void* arg) {
    CONNECTION_T* connection = static_cast<CONNECTION_T*>(arg);
    while (connection != NULL) {
        net_close(connection);
        connection = thread_wait_for_work();
    }
    return NULL;
}
