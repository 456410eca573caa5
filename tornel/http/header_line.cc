#include "tornel/http/header_line.h"

#include <cstring>

namespace tornel {

const char* read_header_line(const char* p, const char* end, HeaderLine* h) {
  const char* eol = p;
  while ((end ? eol < end : *eol != '\0') && *eol != '\n') ++eol;
  const char* next = (end ? eol < end : *eol != '\0') ? eol + 1 : eol;
  const char* stop = eol;
  if (stop > p && stop[-1] == '\r') --stop;
  h->name = p;
  const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(stop - p)));
  if (!colon) {
    h->name_len = static_cast<size_t>(stop - p);
    h->value = nullptr;
    h->value_len = 0;
    return next;
  }
  h->name_len = static_cast<size_t>(colon - p);
  const char* v = colon + 1;
  while (v < stop && is_blank(*v)) ++v;
  const char* ve = stop;
  while (ve > v && is_blank(ve[-1])) --ve;
  h->value = v;
  h->value_len = static_cast<size_t>(ve - v);
  return next;
}


}  // namespace tornel
