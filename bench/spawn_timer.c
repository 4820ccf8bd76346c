/* Times N runs of each given command, interleaved, with stdin from a file; prints the median
 * wall time (fork+exec included) and the peak RSS of each, and the median ratio to the first.
 *   spawn_timer N INPUT CMD1 [-- CMD2 ...]   (commands separated by "--") */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: spawn_timer N INPUT CMD [-- CMD ...]\n");
    return 2;
  }
  int n = atoi(argv[1]);
  const char* input = argv[2];
  char** cmds[16];
  int ncmd = 0;
  cmds[ncmd++] = &argv[3];
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      cmds[ncmd++] = &argv[i + 1];
    }
  }
  double* times = calloc((size_t)n * ncmd, sizeof(double));
  long peak[16] = {0};
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < ncmd; ++c) {
      struct timespec t0, t1;
      clock_gettime(CLOCK_MONOTONIC, &t0);
      pid_t pid = fork();
      if (pid == 0) {
        int fd = open(input, O_RDONLY);
        dup2(fd, 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(cmds[c][0], cmds[c]);
        _exit(127);
      }
      int status;
      struct rusage ru;
      wait4(pid, &status, 0, &ru);
      clock_gettime(CLOCK_MONOTONIC, &t1);
      times[c * n + r] = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
      if (ru.ru_maxrss > peak[c]) peak[c] = ru.ru_maxrss;
    }
  }
  double base = 0;
  for (int c = 0; c < ncmd; ++c) {
    qsort(times + c * n, n, sizeof(double), cmp);
    double median = times[c * n + n / 2];
    if (c == 0) base = median;
    printf("  %-28s median %7.3f ms  p90 %7.3f ms  peak RSS %6.2f MiB  ratio %.2f\n",
           strrchr(cmds[c][0], '/') ? strrchr(cmds[c][0], '/') + 1 : cmds[c][0], median,
           times[c * n + (n * 9) / 10], peak[c] / 1024.0, median / base);
  }
  return 0;
}
