// What cpumhz writes: the report line on standard output, or one line on
// standard error that says why there is none.
#pragma once

#include <stdint.h>
#include <stdio.h>

// Prints the report line to `out`, in the C runtime's text mode, and flushes
// it. False if it could not be written (a closed descriptor, a full disk),
// with errno set by the failed write.
bool PrintReport(FILE* out, int64_t megahertz_figure);

// Prints "cpumhz: WHY" (and ": DETAIL" when given) on standard error and
// returns 1, the exit status for a run without a figure.
int PrintFailure(const char* why, const char* detail = nullptr);
