/* The public header is self-contained and compiles as C. */
#include "tornel/tornel.h"

int tornel_header_compiles_as_c(void) { return (int)sizeof(struct UrlHandlerArg); }
