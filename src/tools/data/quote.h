// Internal to src/tools: the JSON string writer of the data tools. Unlike the
// shared writer it uses the short escapes \b and \f, as YAML-to-JSON output
// and files written by common JSON tools do, so an untouched string
// round-trips byte for byte.
#pragma once
#include <stddef.h>

#include <string>

// Appends the bytes as a quoted JSON string: quote and backslash escaped,
// \b \t \n \f \r, other bytes below 0x20 as \u00xx, every other byte as is.
void morvek_data_json_quote(std::string &out, const char *bytes, size_t len);
