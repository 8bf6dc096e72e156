// The memory anchor beside an idle runner: a minimal supervisor in C doing what the runner does
// while its worker runs. It starts the child with its output on pipes, writes each line the
// child prints to its own standard error with a UTC time in front, and keeps one thread waiting
// for SIGTERM/SIGINT, which it forwards to the child. It ends with the child.
//   bench_supervisor_minimal PROGRAM [ARGS...]
// Prints "ready <child pid>" on standard output once the child runs; whoever started it reads
// its memory from /proc.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pid_t child = -1;

static void* forward_signals(void* arg) {
  sigset_t* set = arg;
  for (;;) {
    int sig = 0;
    if (sigwait(set, &sig) == 0 && child > 0) kill(child, sig);
  }
  return NULL;
}

// Writes the complete lines in buf[0..*len) with a time in front; keeps the rest.
static void relay_lines(char* buf, size_t* len) {
  size_t start = 0;
  for (size_t i = 0; i < *len; i++) {
    if (buf[i] != '\n') continue;
    char stamp[32];
    time_t now = time(NULL);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    fputs(stamp, stderr);
    fwrite(buf + start, 1, i + 1 - start, stderr);
    start = i + 1;
  }
  memmove(buf, buf + start, *len - start);
  *len -= start;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_supervisor_minimal PROGRAM [ARGS...]\n");
    return 2;
  }
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, NULL);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return 1;
  child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    sigprocmask(SIG_UNBLOCK, &set, NULL);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  pthread_t t;
  pthread_create(&t, NULL, forward_signals, &set);
  printf("ready %d\n", (int)child);
  fflush(stdout);

  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char bufs[2][4096];
  size_t lens[2] = {0, 0};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (lens[i] == sizeof bufs[i]) lens[i] = 0;  // a line longer than the buffer: dropped
      ssize_t n = read(fds[i].fd, bufs[i] + lens[i], sizeof bufs[i] - lens[i]);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
        continue;
      }
      lens[i] += (size_t)n;
      relay_lines(bufs[i], &lens[i]);
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
