/* Times several commands in interleaved rounds: every round runs each command
 * once, in a fresh random order, so a drift of the machine's speed (another
 * process, the page cache, CPU frequency) weighs on all of them alike and
 * their ratios hold better than when each command's runs come in one block.
 *
 *   interleave [-r rounds] [-w warmup rounds] -n <name> <program> [args...]
 *                                            [-n <name> <program> [args...]]...
 *
 * Programs start without a shell (posix_spawnp), with standard input,
 * output and error on /dev/null; a command that exits non-zero stops the
 * run. Prints one line per command: name, then the fastest, median and mean
 * wall time in milliseconds, tab-separated. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

struct command {
  const char* name;
  char** argv;
  double* times;
};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double run_once(const struct command* c, posix_spawn_file_actions_t* quiet) {
  pid_t pid;
  double start = now_ms();
  int err = posix_spawnp(&pid, c->argv[0], quiet, NULL, c->argv, environ);
  if (err != 0) {
    fprintf(stderr, "interleave: %s: cannot start %s: %s\n", c->name, c->argv[0], strerror(err));
    exit(2);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  double took = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "interleave: %s: exited with status %d\n", c->name, status);
    exit(1);
  }
  return took;
}

int main(int argc, char** argv) {
  int rounds = 50, warmup = 3, count = 0;
  struct command* commands = calloc((size_t)argc, sizeof *commands);
  for (int i = 1; i < argc;) {
    if (strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      rounds = atoi(argv[i + 1]);
      i += 2;
    } else if (strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
      warmup = atoi(argv[i + 1]);
      i += 2;
    } else if (strcmp(argv[i], "-n") == 0 && i + 2 < argc) {
      int first = i + 2, end = first;
      while (end < argc && strcmp(argv[end], "-n") != 0) end++;
      struct command* c = &commands[count++];
      c->name = argv[i + 1];
      c->argv = calloc((size_t)(end - first + 1), sizeof(char*));
      for (int j = first; j < end; j++) c->argv[j - first] = argv[j];
      i = end;
    } else {
      fprintf(stderr, "usage: interleave [-r rounds] [-w warmup] -n name program [args...] ...\n");
      return 2;
    }
  }
  if (count == 0 || rounds <= 0) {
    fprintf(stderr, "usage: interleave [-r rounds] [-w warmup] -n name program [args...] ...\n");
    return 2;
  }

  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);

  int* order = malloc(sizeof(int) * (size_t)count);
  for (int k = 0; k < count; k++) {
    order[k] = k;
    commands[k].times = malloc(sizeof(double) * (size_t)rounds);
  }
  srand(12345);
  for (int round = -warmup; round < rounds; round++) {
    for (int k = count - 1; k > 0; k--) {
      int j = rand() % (k + 1), t = order[k];
      order[k] = order[j];
      order[j] = t;
    }
    for (int k = 0; k < count; k++) {
      double took = run_once(&commands[order[k]], &quiet);
      if (round >= 0) commands[order[k]].times[round] = took;
    }
  }

  for (int k = 0; k < count; k++) {
    struct command* c = &commands[k];
    double sum = 0;
    for (int r = 0; r < rounds; r++) sum += c->times[r];
    qsort(c->times, (size_t)rounds, sizeof(double), by_value);
    double median = rounds % 2 ? c->times[rounds / 2] : (c->times[rounds / 2 - 1] + c->times[rounds / 2]) / 2;
    printf("%s\t%.3f\t%.3f\t%.3f\n", c->name, c->times[0], median, sum / rounds);
  }
  return 0;
}
