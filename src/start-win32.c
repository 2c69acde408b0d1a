/* The start-up of the 32-bit Windows program, in place of mingw-w64's.

   The program's C runtime is CRTDLL.DLL, the one every 32-bit Windows ships
   from Windows 95 and NT 3.1 on (msvcrt.dll is missing from a stock Windows
   95). mingw-w64's start-up objects are built for msvcrt and the Pentium Pro
   (they use CMOV), and pull in TLS, critical sections and a pseudo-relocator
   that cpumhz does not need. This entry does what CRTDLL's own start-up asks
   of a console program and nothing else: CRTDLL prepares the process when it
   is loaded, main runs, and CRTDLL's exit flushes standard output (still in
   text mode) and ends the process with main's result. Nothing here needs more
   than an i386, so a 486 gets as far as main's "no time-stamp counter"
   message. */

/* CRTDLL.DLL's start-up calls; no public header declares them. Unlike
   msvcrt's __getmainargs it takes no start-up information and returns
   nothing, and there is no __set_app_type. */
__declspec(dllimport) void __cdecl __GetMainArgs(int* argc, char*** argv, char*** envp,
                                                 int expand_wildcards);
__declspec(dllimport) void __cdecl exit(int status);

int main(void);

/* GCC calls __main first thing in main, to run static constructors. The
   program has none (tests/pentium_check.sh sees to that), so it does
   nothing. */
void __main(void) {}

/* Windows enters with the stack aligned to 4 bytes only. */
__attribute__((force_align_arg_pointer, noreturn)) void cpumhz_start(void) {
  int argc;
  char** argv;
  char** envp;
  __GetMainArgs(&argc, &argv, &envp, 0); /* arguments are ignored */
  exit(main());
}
