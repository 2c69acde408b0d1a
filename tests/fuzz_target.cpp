// The fuzzing harness for libFuzzer: a failed oracle aborts, and libFuzzer
// keeps the input (fuzz_sweep --hex replays it with the same 1 us floor on
// a reading's cost: fuzz_sweep --least-read-ns 1000 --hex ...).
#include <stdio.h>
#include <stdlib.h>

#include "fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string failure = fuzz::Run(fuzz::FromBytes(data, size, 1'000)).failure;
  if (!failure.empty()) {
    fprintf(stderr, "fuzz: %s\n", failure.c_str());
    abort();
  }
  return 0;
}
