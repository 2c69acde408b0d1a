// The program's formatted output, kept apart so that it sees only C headers.
// With mingw-w64 any C++ library header makes printf mingw-w64's own
// implementation; here it stays the Windows C runtime's (CRTDLL.DLL in the
// 32-bit program, msvcrt.dll in the 64-bit one).
#include "report.h"

bool PrintReport(FILE* out, int64_t megahertz_figure) {
  // %d takes the figure's low 32 bits, as a signed value. On Windows the
  // runtime's text mode writes the "\n" as "\r\n", so the line ends "\r\r\n".
  const int printed = fprintf(out, "Your CPU runs at %d MHz \r\n",
                              static_cast<int>(static_cast<int32_t>(megahertz_figure)));
  return printed >= 0 && fflush(out) == 0 && ferror(out) == 0;
}

int PrintFailure(const char* why, const char* detail) {
  // Where standard error cannot be written either, the exit status is all
  // that is left to say it.
  if (detail != nullptr) {
    (void)fprintf(stderr, "cpumhz: %s: %s\n", why, detail);
  } else {
    (void)fprintf(stderr, "cpumhz: %s\n", why);
  }
  return 1;
}
