/* The start-up baseline: the smallest program that prints a line with stdio. */
#include <stdio.h>

int main(void) {
  puts("hello, world");
  return 0;
}
