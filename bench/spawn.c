/* Runs one command and prints the kernel's accounting of it on stderr:
   "status wall_ns user_us sys_us maxrss_kib". The benchmark links it
   statically, because a child's peak RSS counts the memory of the process
   that forked it, up to the exec: forked from Python it would read as
   Python's. The command's stderr is discarded; a command still running after
   TIMEOUT seconds is killed (status -9).
   usage: spawn TIMEOUT COMMAND [ARG...] */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static pid_t child;

static void on_alarm(int sig) {
  (void)sig;
  kill(child, SIGKILL);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  signal(SIGALRM, on_alarm);
  alarm((unsigned)atoi(argv[1]));
  int status;
  struct rusage usage;
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  fprintf(stderr, "%d %lld %ld %ld %ld\n", code,
          (long long)(end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec),
          (long)(usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec),
          (long)(usage.ru_stime.tv_sec * 1000000L + usage.ru_stime.tv_usec), usage.ru_maxrss);
  return 0;
}
