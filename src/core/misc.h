#pragma once
// The string toolbox: bounded copies, case-insensitive search, NULL-terminated
// string arrays, command-line splitting, status texts, size and permission
// formatting, and placeholder substitution.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class Filebuf;
class RequestVariables;
struct STACK_T;
struct HOSTENT;

// Bounded strings.
void s_strncpy(char* dst, const char* src, size_t n);
void s_strncat(char* dst, const char* src, size_t n);
size_t s_strnlen(const char* s, size_t n);
const char* s_strcasestr(const char* text, const char* needle);
void string_tolower(char* s);
char* string_append(char* s, const char* t);
int isempty(const char* s, size_t n);

// NULL-terminated heap arrays of heap strings.
char** string_break(const char* text, char sep);
int array_length(char** a);
void array_free(char** a);
char** array_dup(char** a);
int array_find(char** a, const char* s);
char** array_add(char** a, const char* s);
char** array_delete(char** a, const char* s);
char* array_merge(char** a, char sep);
char** cmdline_parse(const char* line);

// Texts and formats.
const char* code_to_error(int status);
const char* error_to_template(int code);
char* filesize(uint64_t bytes);
void md5_string(const char* text, char* out);
// The MD5 of `length` bytes as 32 lowercase hex digits and a NUL in out.
void md5_bytes(const void* data, size_t length, char* out);
char* mode_create(unsigned mode);
unsigned mode_parse(const char* text);
long xpow(int n);
char* resolve_path(const char* path);
void stack_free(STACK_T* stack);
void hostent_free(HOSTENT* host);

// How variables_parse writes the values it puts in place of placeholders.
enum VariableValues {
    VALUES_AS_GIVEN,
    VALUES_HTML_ESCAPED,  // for HTML pages: values come from clients and servers
};
// Replaces the "@NAME@" placeholders of buf from the map; every name met is
// left in the map ("@@" gives one "@").
void variables_parse(std::map<std::string, std::string>& map, Filebuf* buf, VariableValues values = VALUES_AS_GIVEN);
// The same from a request's variables, which are left as they are.
void variables_parse(const RequestVariables& variables, Filebuf* buf, VariableValues values = VALUES_AS_GIVEN);
