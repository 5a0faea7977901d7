// Token-usage figures shared by the usage report and /context: the price of
// a model's tokens from the environment. Nothing here writes anything.
#pragma once
#include <stdint.h>

// The price per million tokens of `kind` ("IN", "OUT" or "CACHED") for the
// model, from MORVEK_PRICE_<MODEL>_<KIND>: the model name cut to 95 bytes,
// a-z upper-cased, A-Z and 0-9 kept, every other byte "_". 0 when the
// variable is unset or empty.
double morvek_usage_price(const char *model, const char *kind);

// The usage subcommand and /usage: token totals, per model and per day, of
// the api_round events in every event log over the last `args` days (1 to
// 3650; anything else means 30). `context` is not read. Reads only; 0.
int morvek_usage_report(const char *args, intptr_t context);
