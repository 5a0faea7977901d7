// pdfinfo's date formatters: a PDF date ("D:YYYYMMDDHHmmSS" with an optional
// zone) as ISO 8601 or in the human form. Each writes at most 128 bytes;
// a NULL date gives "", text that is no date is copied unchanged.
#pragma once

void morvek_pdfinfo_date_iso(const char *date, char out[128]);
void morvek_pdfinfo_date_human(const char *date, char out[128]);
