// Server text made safe to print: a provider's or server's bytes can set the
// window title, clear the screen or write the clipboard when printed raw, and
// error bodies that echo the request can carry the key. Internal to net.
#pragma once
#include <stddef.h>

#include <string>
#include <string_view>

// The text with control bytes shown as visible escapes: bytes below 0x20
// other than tab and LF, DEL, and bytes 0x80..0x9F outside a valid UTF-8
// sequence as \xHH; the code points U+0080..U+009F as \u00HH. Everything else
// is kept as it is.
std::string morvek_net_visible(const char *text, size_t len);
// The text with every occurrence of `secret` replaced by "[redacted]"; a
// secret shorter than 8 bytes is left alone (it would match too much).
std::string morvek_net_redact(std::string_view text, std::string_view secret);
// The bearer token of an "Authorization: Bearer ..." line in a block of
// request header lines, or an empty view.
std::string_view morvek_net_bearer(const char *extra);
