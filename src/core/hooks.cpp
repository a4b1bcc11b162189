#include "core/hooks.h"

Hooks hooks;

int Hooks::Add(hook_handler_t handler, int type) { return list.Add({type, handler}); }

int Hooks::Execute(int type, void* connection, void* buffer) {
    return list.Run([type](const Hook& hook) { return hook.type == type; }, true, connection, buffer);
}

int Hooks::Remove(hook_handler_t handler) { return list.Remove(handler); }
