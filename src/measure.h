// The program's whole run: the window taken (take.h), then judged
// (figure.h).
#pragma once

#include "figure.h"
#include "take.h"

// The figure of one run over `clocks`, or why there is none.
template <class Clocks>
Measurement MeasureMegahertz(Clocks& clocks) {
  Window window;
  const Outcome outcome = TakeWindow(clocks, window);
  if (outcome != Outcome::kMeasured) return {outcome, 0};
  return MegahertzFigure(window);
}
