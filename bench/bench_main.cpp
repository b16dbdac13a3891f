// The main of the Google Benchmark programs: memory tuned as the executables tune it.
#include <benchmark/benchmark.h>

#include "platform/memory.h"

int main(int argc, char** argv) {
  kavro::TuneMemoryAllocator();  // as the executables do
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
