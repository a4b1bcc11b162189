#include "config/field_binding.h"

#include "core/log.h"
#include "core/mem.h"

void field_binding_missing(const char* name) {
    putlog(LOG_ERROR, "no field binding is named %s", name);
    FATAL();
}
