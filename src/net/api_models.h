// The endpoint's model list ("/models") and one model's description
// ("/models/ID"): ids and descriptions for the front end, and every listed
// model's metadata merged into the capability cache. Never sends a model id
// that could change the request path, and never keeps more of a reply than
// the HTTP client's body cap.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "net/api.h"

// One model as the endpoint describes it; texts in the caller's arena, empty
// when missing.
struct morvek_api_model_info_t {
  const char *id;
  const char *owned_by;
  const char *object;
  int64_t created;  // a fractional number truncated; 0 when missing
};

struct morvek_api_model_list_t {
  const char **ids;  // shared with infos[i].id
  size_t count;
  morvek_api_model_info_t *infos;
};

// A growable byte buffer (system allocator), kept NUL-terminated.
struct morvek_api_buffer_t {
  char *data;
  size_t len, cap;
};

// Lists the models (GET base + "/models"), merging each entry into the
// capability cache. Retries by the retry policy. 0, or a negative code;
// `list` (may be NULL) is zeroed first.
int morvek_api_list_models(const morvek_api_options_t *opts, morvek_arena_t *arena, morvek_api_model_list_t *list);
// One model's description, one attempt without retries. -22 for missing
// options, an empty base or id, or an id holding "/" (before any traffic);
// -1220 for any non-2xx reply; -1211 for a reply that is no JSON object.
int morvek_api_get_model_info(const morvek_api_options_t *opts, const char *model_id, morvek_arena_t *arena,
                              morvek_api_model_info_t *info);
// Warms the capability cache with the list and the options' model, with a
// 2000 ms time-out; every failure is silent. Nothing for NULL options, an
// empty base, or a key with a control byte or over 8000 bytes.
void morvek_api_prefetch_model_info(const morvek_api_options_t *opts);
// A list body: a JSON object with a `data` array, else -1211.
int morvek_api_parse_model_list(const char *body, size_t len, morvek_arena_t *arena, morvek_api_model_list_t *list);
// HTTP sink form: appends to the buffer (4096 bytes first, then doubling).
// 0; -1 for NULL arguments, no memory, or past the HTTP body cap.
int morvek_api_buffer_append(const void *bytes, size_t len, void *buffer);
// Frees the buffer's data and empties it; NULL ignored.
void morvek_api_buffer_free(morvek_api_buffer_t *buffer);
