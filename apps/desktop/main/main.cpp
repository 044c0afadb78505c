// The taliven program: start-up and the window or serve-mode front end.
#include <cstdio>

int main() {
  std::fputs("Taliven: the program's start-up is not built yet.\n", stderr);
  return 1;
}
