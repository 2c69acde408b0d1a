// The fuzzing harness as a seeded sweep: every input in the corpus directory
// (inputs that once failed), then `count` inputs made from seeds. Prints each
// failure with its input in hex and exits 1 if there was any.
//
// usage: fuzz_sweep CORPUS_DIRECTORY [COUNT] [FIRST_SEED]
//        fuzz_sweep [--least-read-ns N] --hex HEX   (replays one input)
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_machine.h"

namespace {

int failures = 0;
int64_t least_read_ns = 0;
// Of the seeded machines: how many fell in each class, and of those without
// a fault, their readings 10 us or faster and held 0.1 s at most, how many
// were measured.
std::map<std::string, int> shares;
int clean = 0, clean_measured = 0;
// How far off the true rate the oracle let a figure of a machine without a
// fault lie, on fine and coarse counters.
std::vector<double> allowances[2];

void Check(const std::vector<uint8_t>& input, const std::string& name, int64_t least_ns,
           bool seeded = false) {
  const fuzz::Machine machine = fuzz::FromBytes(input.data(), input.size(), least_ns);
  const fuzz::Result result = fuzz::Run(machine);
  if (seeded) {
    for (const char* c : fuzz::Classes(machine)) ++shares[c];
    const bool counted = result.clean && machine.read_ns + machine.spread_ns <= 10 * fuzz::kUs &&
                         fuzz::LongestHold(machine) <= 100 * fuzz::kMs;
    clean += counted ? 1 : 0;
    clean_measured += counted && result.outcome == Outcome::kMeasured ? 1 : 0;
    if (result.clean && result.allowance_ppm >= 0) {
      allowances[result.coarse ? 1 : 0].push_back(result.allowance_ppm);
    }
  }
  if (result.failure.empty()) return;
  ++failures;
  printf("FAIL %s: %s\n  replay: fuzz_sweep --hex %s\n", name.c_str(), result.failure.c_str(),
         fuzz::Hex(input.data(), input.size()).c_str());
}

std::vector<uint8_t> FromHex(const char* text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "--least-read-ns") == 0) {
    least_read_ns = atol(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (argc == 3 && strcmp(argv[1], "--hex") == 0) {
    Check(FromHex(argv[2]), "input", least_read_ns);
    return failures == 0 ? 0 : 1;
  }
  if (argc < 2) {
    (void)fprintf(stderr, "usage: fuzz_sweep CORPUS_DIRECTORY [COUNT] [FIRST_SEED]\n");
    return 2;
  }
  int replayed = 0;
  if (DIR* corpus = opendir(argv[1])) {
    while (const dirent* entry = readdir(corpus)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = std::string(argv[1]) + "/" + entry->d_name;
      std::ifstream file(path, std::ios::binary);
      // Inputs libFuzzer found (lf-*) ran with its floor of 1 us a reading.
      const int64_t least_ns = strncmp(entry->d_name, "lf-", 3) == 0 ? 1'000 : least_read_ns;
      Check(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}), path, least_ns);
      ++replayed;
    }
    closedir(corpus);
  }
  const long count = argc > 2 ? atol(argv[2]) : 2000;
  const unsigned long first = argc > 3 ? strtoul(argv[3], nullptr, 10) : 1;
  for (long i = 0; i < count; ++i) {
    // 64 bytes from a seed: every field of the machine from the stream.
    uint64_t state = (first + static_cast<uint64_t>(i)) * 0x9e3779b97f4a7c15 | 1;
    std::vector<uint8_t> input(64);
    for (auto& byte : input) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<uint8_t>(state >> 24);
    }
    Check(input, "seed " + std::to_string(first + static_cast<uint64_t>(i)), least_read_ns, true);
  }
  for (const auto& [name, n] : shares) {
    printf("  %5.1f %% %s\n", 100.0 * n / static_cast<double>(count), name.c_str());
  }
  // Machines without a fault are measured, but for a few held off or
  // disturbed at an end (a hold of over 0.1 s may leave too few marks;
  // slower readings, too wide brackets).
  if (clean > 0) {
    printf(
        "  %d of %d machines without a fault, readings of 10 us at most, held 0.1 s at most, "
        "measured\n",
        clean_measured, clean);
    if (clean_measured * 100 < clean * 95) {
      printf("FAIL: under 95 %% of the machines without a fault measured\n");
      ++failures;
    }
  }
  for (int coarse = 0; coarse < 2; ++coarse) {
    auto& a = allowances[coarse];
    if (a.empty()) continue;
    std::sort(a.begin(), a.end());
    printf(
        "  allowance on %s counters without a fault: median %.1f ppm, 99th percentile %.1f ppm\n",
        coarse != 0 ? "coarse" : "fine", a[a.size() / 2], a[a.size() * 99 / 100]);
  }
  printf("fuzz_sweep: %d corpus inputs and %ld seeds, %d failures\n", replayed, count, failures);
  return failures == 0 ? 0 : 1;
}
