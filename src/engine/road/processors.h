#pragma once
// The processor and protocol registries through which features and modules
// plug into the request road. Section constructors fill them at start-up,
// modules after them, and the ICAP client when its first rule is built by a
// configuration load, which may happen while workers run stages: both
// registries may be changed while other threads execute them.

#include <cstddef>
#include <string>

#include "core/handler_list.h"

class Filebuf;
struct CONNECTION_T;

// Processing stages. The numbers are fixed: modules pass them.
constexpr int PROCESS_REQCHECK = 0;    // request checks before the cache lookup; no buffer
constexpr int PROCESS_REQMOD = 1;      // request modification or a local answer; request body
constexpr int PROCESS_RESPCHECK = 2;   // checks of the buffered response body
constexpr int PROCESS_RESPMOD = 3;     // response modification; response body
constexpr int PROCESS_BUFFCHECK = 4;   // does a handler need the whole body; no buffer
constexpr int PROCESS_REQHEADER = 5;   // raw request header text
constexpr int PROCESS_RESPHEADER = 6;  // raw response header text
constexpr int PROCESS_AUTH = 7;        // authentication and access; request body

// A handler returns 1 when it handled, blocked or needs the body, 0 to go on.
typedef int (*processor_handler_t)(CONNECTION_T* connection, Filebuf* buffer);

struct Processor {
    int stage;
    processor_handler_t handler;
};

class Processors {
public:
    // Appends the handler for the stage: 1, or 0 when the function is
    // already registered for any stage.
    int Add(processor_handler_t handler, int stage);
    // Erases the handler's entry: 1, or 0 when it is not registered.
    int Remove(processor_handler_t handler);
    // Runs the stage's handlers in registration order. Stages 0, 1, 2, 4 and
    // 7 stop after the first handler that returns exactly 1; every other
    // number runs all its handlers. The last handler's result, 0 when none ran.
    int Execute(int stage, CONNECTION_T* connection, Filebuf* buffer);
    // True when some handler is registered for the stage.
    bool Has(int stage) const;
    // The number of entries; with Truncate, a module that declines to load
    // takes back what it registered.
    size_t Count() const { return list.Count(); }
    void Truncate(size_t count) { list.Truncate(count); }

private:
    HandlerList<Processor> list;
};

// A protocol handler serves a whole request of its URL scheme and returns
// the request's result.
typedef int (*protocol_handler_t)(CONNECTION_T* connection);

struct Protocol {
    std::string name;
    protocol_handler_t handler;
};

// What Protocols::Execute returns when no handler serves the scheme.
constexpr int PROTOCOL_NOT_SERVED = -1;

class Protocols {
public:
    // Appends the handler for the scheme: 1, or 0 when the function is
    // already registered.
    int Add(protocol_handler_t handler, const char* scheme);
    int Remove(protocol_handler_t handler);
    // The result of the first handler whose scheme equals `scheme` byte for
    // byte, or PROTOCOL_NOT_SERVED.
    int Execute(const char* scheme, CONNECTION_T* connection);
    size_t Count() const { return list.Count(); }
    void Truncate(size_t count) { list.Truncate(count); }

private:
    HandlerList<Protocol> list;
};

extern Processors processors;
extern Protocols protocols;
