// The report line: the megahertz figure, printed in the C runtime's text mode
// (on Windows its "\n" becomes "\r\n", so the line ends "\r\r\n" there).
#pragma once

#include <cstdint>
#include <cstdio>

// Prints the report line to `out` and flushes it. False if it could not be
// written (a closed descriptor, a full disk), with errno from the failed write.
inline bool PrintReport(FILE* out, int64_t megahertz_figure) {
  // %d takes the figure's low 32 bits, as a signed value.
  const int printed = std::fprintf(out, "Your CPU runs at %d MHz \r\n",
                                   static_cast<int>(static_cast<int32_t>(megahertz_figure)));
  return printed >= 0 && std::fflush(out) == 0 && !std::ferror(out);
}
