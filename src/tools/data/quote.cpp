// The data tools' JSON string writer (quote.h).
#include <stdio.h>

#include "tools/data/quote.h"

// Appends to what out already holds. The reserve covers the two quotes and unescaped bytes, so
// escapes may still grow the string.
void morvek_data_json_quote(std::string &out, const char *bytes, size_t len) {
  out.reserve(out.size() + len + 2);
  out += '"';
  for (size_t i = 0; i < len; i++) {
    // Where char is signed, a byte such as 0xC3 would be negative, fall below 0x20 and be escaped.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char u[8];
          snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}
