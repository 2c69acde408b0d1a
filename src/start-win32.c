/* The start-up of the 32-bit Windows program, in place of mingw-w64's.

   mingw-w64's start-up objects are built for the Pentium Pro (they use CMOV)
   and pull in TLS, critical sections and a pseudo-relocator that cpumhz does
   not need. This entry does what msvcrt's own start-up asks of a console
   program and nothing else: msvcrt prepares the process, main runs, and
   msvcrt's exit flushes standard output (still in text mode) and ends the
   process with main's result. Nothing here needs more than an i386, so a 486
   gets as far as main's "no time-stamp counter" message. */

/* msvcrt.dll's start-up calls; no public header declares them. */
typedef struct {
  int newmode;
} StartupInfo;
__declspec(dllimport) void __cdecl __set_app_type(int type);
__declspec(dllimport) int __cdecl __getmainargs(int* argc, char*** argv, char*** envp,
                                                int expand_wildcards, StartupInfo* info);
__declspec(dllimport) void __cdecl exit(int status);

int main(void);

enum { kConsoleApp = 1 };

/* GCC calls __main first thing in main, to run static constructors. The
   program has none (tests/pentium_check.sh sees to that), so it does
   nothing. */
void __main(void) {}

/* Windows enters with the stack aligned to 4 bytes only. */
__attribute__((force_align_arg_pointer, noreturn)) void cpumhz_start(void) {
  __set_app_type(kConsoleApp);
  int argc;
  char** argv;
  char** envp;
  StartupInfo info = {0};
  __getmainargs(&argc, &argv, &envp, 0, &info); /* arguments are ignored */
  exit(main());
}
