/*
 * Builds a core Record in server code; only the include shows it.
 */
#include "tornel/tornel.h"
#include "tornel/core/record.h"

int main() { return tornel::Record{tornel_start()}.born; }
