#pragma once
// Whether a request addresses the proxy's own pages under the reserved host
// name (INTERFACE_HOST, compared without regard to case). The web interface
// takes such requests over; other parts that must leave them alone ask the
// same question.

struct HEADER;

enum InterfaceNaming {
    INTERFACE_NOT_NAMED,
    // An absolute-form request whose host is the name.
    INTERFACE_BY_HOST,
    // An origin-form request whose path begins with "/" and the name; the
    // page path starts after that prefix.
    INTERFACE_BY_PATH,
    // An origin-form request whose Host header is the name (the whole value).
    INTERFACE_BY_HOST_HEADER,
};

InterfaceNaming interface_naming(const HEADER* request);

// The characters of an origin-form path before its page path: "/" and the
// name.
constexpr unsigned INTERFACE_PATH_PREFIX = 14;
