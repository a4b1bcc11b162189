#include "core/hooks.h"

Hooks hooks;

int Hooks::Add(hook_handler_t handler, int type) {
    for (const Hook& hook : list)
        if (hook.handler == handler) return 0;
    list.push_back({type, handler});
    return 1;
}

int Hooks::Execute(int type, void* connection, void* buffer) {
    int result = 0;
    for (const Hook& hook : list) {
        if (hook.type != type) continue;
        result = hook.handler(connection, buffer);
        if (result == 1) break;
    }
    return result;
}

int Hooks::Remove(hook_handler_t handler) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->handler != handler) continue;
        list.erase(it);
        return 1;
    }
    return 0;
}

void Hooks::Truncate(size_t count) {
    if (count < list.size()) list.resize(count);
}
