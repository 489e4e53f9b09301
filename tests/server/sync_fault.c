// Loaded into korvante-server with LD_PRELOAD by the server tests: one flush of one file fails
// as a disk's write-back error would show it. The flush (fsync or fdatasync) number
// KORVANTE_FAULT_SYNC_AT (from 1) of the files whose path ends in KORVANTE_FAULT_SYNC_PATH
// returns EIO, once, and says so on standard error; every other flush is the real one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int flushes;

// The next definition of `name`, the C library's (a plain cast is not ISO C).
static int (*next_flush(const char* name))(int) {
  void* symbol = dlsym(RTLD_NEXT, name);
  int (*fn)(int) = NULL;
  memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

static int fails(int fd) {
  const char* suffix = getenv("KORVANTE_FAULT_SYNC_PATH");
  const char* at = getenv("KORVANTE_FAULT_SYNC_AT");
  if (suffix == NULL || *suffix == '\0') return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  size_t len = strlen(suffix);
  if ((size_t)n < len || strcmp(path + n - len, suffix) != 0) return 0;
  int number = atomic_fetch_add(&flushes, 1) + 1;
  if (number != (at != NULL ? atoi(at) : 1)) return 0;
  fprintf(stderr, "sync_fault: flush %d of %s fails with EIO\n", number, path);
  return 1;
}

static int flush(int fd, const char* name) {
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  return next_flush(name)(fd);
}

int fdatasync(int fd) {
  return flush(fd, "fdatasync");
}

int fsync(int fd) {
  return flush(fd, "fsync");
}
