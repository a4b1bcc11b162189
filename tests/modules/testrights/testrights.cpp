// A loadable module for the road's system tests: a stage-7 handler that
// gives the request the access rights named, in hexadecimal, by its
// "X-Test-Rights" header line, so that the road's rights checks can be
// driven without access rules. Requests without the line keep the rights
// they have.

#include <strings.h>

#include <cstdlib>

#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "engine/road/processors.h"

namespace {

int testrights_auth(CONNECTION_T* connection, Filebuf*) {
    if (connection->request == NULL) return 0;
    for (const HTTP_HEADER& line : connection->request->headers)
        if (strcasecmp(line.name.c_str(), "X-Test-Rights") == 0)
            connection->access_flags = static_cast<unsigned>(strtoul(line.value.c_str(), NULL, 16));
    return 0;
}

}  // namespace

extern "C" bool testrights_load() { return processors.Add(testrights_auth, PROCESS_AUTH) == 1; }
