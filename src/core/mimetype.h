#pragma once
// MIME types as logged and counted: the type and subtype only, since the
// parameters (charset, boundary...) come from the server and vary freely.

#include <string>

// "text/html; charset=utf-8" gives "text/html"; NULL gives "".
std::string mime_without_parameters(const char* type);
