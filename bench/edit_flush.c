/* The flush floor of one edit: a file of the edited file's size written to a
 * new temporary name, flushed, renamed over the target and its folder flushed,
 * N times in the given folder; prints the medians of the two flushes and of
 * the whole step in microseconds, so the edit's latency can be read against
 * what the disk alone costs.
 *   edit_flush <folder> <bytes> <n> */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

static int cmp(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

static long median(long* v, int n) {
  qsort(v, (size_t)n, sizeof(long), cmp);
  return v[n / 2];
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const size_t size = (size_t)atol(argv[2]);
  const int n = atoi(argv[3]);
  char* buf = malloc(size + 1);
  long *file = malloc(sizeof(long) * (size_t)n), *dir = malloc(sizeof(long) * (size_t)n),
       *whole = malloc(sizeof(long) * (size_t)n);
  if (!buf || !file || !dir || !whole || n < 1) return 1;
  memset(buf, 'x', size);
  int dfd = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return 1;
  for (int i = 0; i < n; i++) {
    buf[(size_t)i % (size ? size : 1)] ^= 1;
    const long t0 = now_us();
    int fd = openat(dfd, "flush.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, buf, size) != (ssize_t)size) return 1;
    const long t1 = now_us();
    if (fsync(fd) != 0) return 1;
    const long t2 = now_us();
    close(fd);
    if (renameat(dfd, "flush.tmp", dfd, "flush.target") != 0) return 1;
    const long t3 = now_us();
    if (fsync(dfd) != 0) return 1;
    const long t4 = now_us();
    file[i] = t2 - t1;
    dir[i] = t4 - t3;
    whole[i] = t4 - t0;
  }
  printf("FLUSHBENCH file_us=%ld dir_us=%ld whole_us=%ld\n", median(file, n), median(dir, n), median(whole, n));
  return 0;
}
