/* A stand-in for a foreign ggml backend module: loading it creates the file that TALIVEN_STRAY_MODULE_MARKER
   names, so a test sees whether anything ever loaded it. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void mark_loaded(void) {
  const char* path = getenv("TALIVEN_STRAY_MODULE_MARKER");
  if (path == NULL) return;
  FILE* file = fopen(path, "w");
  if (file != NULL) fclose(file);
}
