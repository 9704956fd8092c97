/* The floor of a bash tool call: posix_spawn of bash -c 'echo hi' with its
 * output read from a pipe and the child reaped, N times; prints the median
 * and 99th percentile of one round in microseconds. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int cmp(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 500;
  long* us = malloc(sizeof(long) * (size_t)n);
  char* args[] = {"bash", "-c", "echo hi", NULL};
  for (int i = 0; i < n; ++i) {
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int fds[2];
    if (pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    pid_t pid;
    if (posix_spawnp(&pid, "bash", &fa, NULL, args, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[256];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
    close(fds[0]);
    int st;
    waitpid(pid, &st, 0);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    us[i] = (t1.tv_sec - t0.tv_sec) * 1000000L + (t1.tv_nsec - t0.tv_nsec) / 1000;
  }
  qsort(us, (size_t)n, sizeof(long), cmp);
  printf("SPAWNBENCH p50_us=%ld p99_us=%ld runs=%d\n", us[n / 2], us[(n * 99) / 100], n);
  free(us);
  return 0;
}
