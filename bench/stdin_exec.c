/* Runs a program with a file as its standard input, without a shell:
 *   stdin_exec [-C <dir>] [-c <from> <to>] <file> <program> [args...]
 * (-C: in that folder, for runs that differ by their repository; -c: first
 * copies the file <from> over <to>, for runs that must start from the same
 * state, such as a Stop gate that counts its blocks).
 * Hook benchmarks need the payload on stdin; a shell redirection would add a
 * shell start to every run. This replaces itself with the program (no fork),
 * so its own cost is one more small exec, measured by running it on hello. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc > 2 && strcmp(argv[1], "-C") == 0) {
    if (chdir(argv[2]) != 0) {
      perror(argv[2]);
      return 2;
    }
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc > 3 && strcmp(argv[1], "-c") == 0) {
    char buf[65536];
    /* The copy is a new file, never an old one truncated: truncating a file
     * with data makes ext4 start writing it back on close (its guard for
     * files rewritten in place), a cost of the harness that would weigh on
     * the row and not on hello. */
    if (unlink(argv[3]) != 0 && errno != ENOENT) {
      perror(argv[3]);
      return 2;
    }
    int in = open(argv[2], O_RDONLY), out = open(argv[3], O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (in < 0 || out < 0) {
      perror("-c");
      return 2;
    }
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;)
      if (write(out, buf, (size_t)n) != n) {
        perror(argv[3]);
        return 2;
      }
    close(in);
    close(out);
    argv[3] = argv[0];
    argv += 3;
    argc -= 3;
  }
  if (argc < 3) {
    fprintf(stderr, "usage: stdin_exec [-C <dir>] [-c <from> <to>] <file> <program> [args...]\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) {
    perror(argv[1]);
    return 2;
  }
  close(fd);
  execv(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
