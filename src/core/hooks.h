#pragma once
// The hook registry: handlers run at fixed points of the request road. A
// handler returns 1 when it has answered the client itself.

#include <cstddef>

#include "core/handler_list.h"

enum HookPoint {
    HOOK_STARTUP = 0,
    HOOK_PRERESPMOD = 1,
    HOOK_POSTRESPMOD = 2,
};

typedef int (*hook_handler_t)(void* connection, void* buffer);

class Hooks {
public:
    int Add(hook_handler_t handler, int type);
    int Execute(int type, void* connection, void* buffer);
    int Remove(hook_handler_t handler);
    // The number of entries; with Truncate, a module that declines to load
    // takes back what it registered.
    size_t Count() const { return list.Count(); }
    void Truncate(size_t count) { list.Truncate(count); }

private:
    struct Hook {
        int type;
        hook_handler_t handler;
    };
    HandlerList<Hook> list;
};

extern Hooks hooks;
