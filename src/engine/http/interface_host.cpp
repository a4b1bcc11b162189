#include "engine/http/interface_host.h"

#include <strings.h>

#include "core/options.h"
#include "engine/http/header.h"

InterfaceNaming interface_naming(const HEADER* request) {
    if (request == NULL) return INTERFACE_NOT_NAMED;
    if (request->type != HEADER_ORIGIN_REQUEST)
        return request->host != NULL && strcasecmp(request->host, INTERFACE_HOST) == 0 ? INTERFACE_BY_HOST
                                                                                        : INTERFACE_NOT_NAMED;
    const char* path = request->file;
    if (path != NULL && path[0] == '/' && strncasecmp(path + 1, INTERFACE_HOST, INTERFACE_HOST_LENGTH) == 0)
        return INTERFACE_BY_PATH;
    if (request->host_header != NULL && strcasecmp(request->host_header, INTERFACE_HOST) == 0)
        return INTERFACE_BY_HOST_HEADER;
    return INTERFACE_NOT_NAMED;
}
