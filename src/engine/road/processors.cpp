#include "engine/road/processors.h"

Processors processors;
Protocols protocols;

namespace {

// Checks and decisions end at the first handler that acts; modification and
// header rewriting give every handler its turn.
bool stops_when_handled(int stage) {
    switch (stage) {
    case PROCESS_REQCHECK:
    case PROCESS_REQMOD:
    case PROCESS_RESPCHECK:
    case PROCESS_BUFFCHECK:
    case PROCESS_AUTH: return true;
    default: return false;
    }
}

}  // namespace

int Processors::Add(processor_handler_t handler, int stage) { return list.Add({stage, handler}); }

int Processors::Remove(processor_handler_t handler) { return list.Remove(handler); }

int Processors::Execute(int stage, CONNECTION_T* connection, Filebuf* buffer) {
    return list.Run([stage](const Processor& entry) { return entry.stage == stage; }, stops_when_handled(stage),
                    connection, buffer);
}

bool Processors::Has(int stage) const {
    HandlerList<Processor>::Snapshot current = list.Get();
    for (const Processor& entry : *current)
        if (entry.stage == stage) return true;
    return false;
}

int Protocols::Add(protocol_handler_t handler, const char* scheme) {
    return list.Add({scheme != NULL ? scheme : "", handler});
}

int Protocols::Remove(protocol_handler_t handler) { return list.Remove(handler); }

int Protocols::Execute(const char* scheme, CONNECTION_T* connection) {
    if (scheme == NULL) return PROTOCOL_NOT_SERVED;
    HandlerList<Protocol>::Snapshot current = list.Get();
    for (const Protocol& entry : *current)
        if (entry.name == scheme) return entry.handler(connection);
    return PROTOCOL_NOT_SERVED;
}
