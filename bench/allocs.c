/* Preloaded into a program to count its heap blocks, at full speed (under
   valgrind cpumhz's window is far too slow to measure). At exit it writes
   "allocs bytes" to the file named by ALLOCS_OUT.
   Built by bench/run as a shared library; calloc during dlsym is served
   from a small static buffer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned long allocs, bytes;
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static void (*real_free)(void*);
static char early[256];

static void bind(void) {
  if (real_malloc) return;
  real_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  real_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
  real_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  real_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
}

void* malloc(size_t n) {
  bind();
  allocs++, bytes += n;
  return real_malloc(n);
}

void* calloc(size_t k, size_t n) {
  if (!real_calloc) {
    if (real_malloc == NULL && k * n <= sizeof early) return early; /* dlsym's own */
    bind();
  }
  allocs++, bytes += k * n;
  return real_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  bind();
  if (p == NULL) allocs++;
  bytes += n;
  return real_realloc(p, n);
}

void free(void* p) {
  if (p == NULL || p == (void*)early) return;
  bind();
  real_free(p);
}

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("ALLOCS_OUT");
  if (path == NULL) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  char line[96];
  int n = snprintf(line, sizeof line, "%lu %lu\n", allocs, bytes);
  if (n > 0) (void)!write(fd, line, (size_t)n);
  close(fd);
}
