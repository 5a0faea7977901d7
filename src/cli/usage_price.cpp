// Prices of model tokens from the environment, one name rule for every
// reader, so a price set for the usage report is the one /context shows.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/usage.h"

double morvek_usage_price(const char *model, const char *kind) {
  if (!model || !kind) return 0;
  char part[96];
  size_t n = 0;
  for (; model[n] && n < sizeof part - 1; n++) {
    unsigned char c = (unsigned char)model[n];
    if (c >= 'a' && c <= 'z')
      part[n] = (char)(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      part[n] = (char)c;
    else
      part[n] = '_';
  }
  part[n] = 0;
  char name[128];
  if (snprintf(name, sizeof name, "MORVEK_PRICE_%s_%s", part, kind) >= (int)sizeof name) return 0;
  const char *v = getenv(name);
  if (!v || !*v) return 0;
  return strtod(v, nullptr);
}
