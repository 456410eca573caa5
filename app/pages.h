// The calculator's three pages, registered for "/", "/products", "/quantity".
#pragma once

#include "tornel/tornel.h"

int index_page(struct UrlHandlerArg* arg);
int products_page(struct UrlHandlerArg* arg);
int quantity_page(struct UrlHandlerArg* arg);

// The atoi rule for page variables: leading blanks, a sign, digits up to the
// first other character; no digits give 0. Saturates at the int range.
int page_number(const char* text);
