#pragma once
// MIME types as logged and counted: the type and subtype only, since the
// parameters (charset, boundary...) come from the server and vary freely.

#include <string_view>

// "text/html; charset=utf-8" gives "text/html"; NULL gives "". The view
// points into `type`.
std::string_view mime_without_parameters(const char* type);
