/* Runs a program with RDTSC made to fault (PR_SET_TSC survives exec), as a
   sandbox might start it. For the static programs, which nothing can be
   preloaded into.  usage: without-tsc PROGRAM [ARG...] */
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2 || prctl(PR_SET_TSC, PR_TSC_SIGSEGV, 0, 0, 0) != 0) {
    perror("without-tsc");
    return 2;
  }
  execv(argv[1], argv + 1);
  perror("without-tsc: exec");
  return 2;
}
