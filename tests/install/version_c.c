/* Prints the version of the header it was compiled with and that of the
 * library it runs with, "header 0.1.0 library 0.1.0", and exits 1 when they
 * differ. */
#include <stdio.h>

#include "tornel/tornel.h"

int main(void) {
  int v = tornel_version();
  printf("header %d.%d.%d library %d.%d.%d\n", TORNEL_VERSION_MAJOR, TORNEL_VERSION_MINOR,
         TORNEL_VERSION_PATCH, v / 10000, v / 100 % 100, v % 100);
  return v == TORNEL_VERSION ? 0 : 1;
}
