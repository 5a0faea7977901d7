// Opening with a password. This build carries no decryption: an encrypted
// document is refused as unsupported (-1157) and nothing is decrypted, so a
// caller's password never meets a cipher here.
#include "pdf/pdf_internal.h"

int morvek_pdf_open_with_password(const char *path, const char *password, morvek_arena_t *arena,
                                  morvek_pdf_doc_t **doc) {
  (void)password;
  int rc = morvek_pdf_open(path, arena, doc);
  if (rc != 0) return rc;
  if ((*doc)->encrypted) {
    morvek_pdf_close(*doc);
    *doc = nullptr;
    return MORVEK_ERR_PDF_ENCRYPTED;
  }
  return 0;
}

int morvek_pdf_decrypt_object(morvek_pdf_doc_t *doc, int32_t objnum, const uint8_t *in, size_t in_len,
                              uint8_t *out, size_t out_cap, size_t *out_len) {
  (void)doc, (void)objnum, (void)in, (void)in_len, (void)out, (void)out_cap, (void)out_len;
  return MORVEK_ERR_PDF_ENCRYPTED;
}
