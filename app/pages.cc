// The products and quantity pages: the running sum travels in the links, the
// pages themselves are template files of the installation.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/pages.h"

int page_number(const char* s) {
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  int64_t v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + (*s++ - '0');
    if (v > static_cast<int64_t>(INT_MAX) + 1) v = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

static int var_number(struct Connection* c, const char* name) {
  const char* text = tornel_get_var(c, name);
  return text ? page_number(text) : 0;
}

int products_page(struct UrlHandlerArg* arg) {
  int32_t sum = var_number(arg->connection, "enersum");
  int32_t value = var_number(arg->connection, "enerval");
  int32_t quantity = var_number(arg->connection, "quantity");
  // Signed 32-bit arithmetic; results outside that range wrap rather than
  // being undefined.
  int64_t added = static_cast<int64_t>(value) * quantity / 100;
  sum = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(sum) + added));

  char text[1024];
  snprintf(text, sizeof text, "%i", sum);
  return tornel_template(arg->connection, "Content-Type: text/html\r\n", "products.html",
                         "[ENERSUM]", text, static_cast<const char*>(nullptr));
}

int quantity_page(struct UrlHandlerArg* arg) {
  // Both values are numbers: they are written back as the integers the
  // products page will read from them, never as the text received, so that
  // nothing a link carries can become markup.
  const char* sum_text = tornel_get_var(arg->connection, "enersum");
  const char* value_text = tornel_get_var(arg->connection, "enerval");
  char sum[16] = "", value[16] = "";
  if (sum_text) snprintf(sum, sizeof sum, "%d", page_number(sum_text));
  if (value_text) snprintf(value, sizeof value, "%d", page_number(value_text));

  static char grid[32000];
  size_t len = 0;
  auto add_link = [&](int q) {
    len += static_cast<size_t>(snprintf(grid + len, sizeof grid - len,
                                        "<a href=products?enersum=%s&enerval=%s&quantity=%i>%i</a> ",
                                        sum, value, q, q));
  };
  auto add_break = [&] { len += static_cast<size_t>(snprintf(grid + len, sizeof grid - len, "<br>")); };

  grid[0] = '\0';
  for (int q = 1; q <= 9; ++q) add_link(q);
  add_break();
  for (int row = 1; row <= 9; ++row) {
    for (int q = row * 10; q < row * 10 + 10; ++q) add_link(q);
    add_break();
  }
  add_break();
  for (int h = 1; h <= 9; ++h) {
    for (int q = 100 * h; q <= 100 * h + 90; q += 10) add_link(q);
    add_break();
  }

  return tornel_template(arg->connection, "Content-Type: text/html\r\n", "quantity.html",
                         "[ENERSUM]", sum_text ? sum : nullptr, "[ENERVAL]",
                         value_text ? value : nullptr, "[BUFFER]", grid,
                         static_cast<const char*>(nullptr));
}
