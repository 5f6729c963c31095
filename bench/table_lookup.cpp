// Times loading the range table and looking addresses up in it, as the server does on start-up
// and per request. Built (with the Release flags) and run by bench/table_bench.py.
// Usage: table_lookup TABLE LOADS LOOKUPS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <time.h>
#include <string>
#include <vector>

#include "geodb.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: table_lookup TABLE LOADS LOOKUPS\n");
    return 2;
  }
  const std::string path = argv[1];
  const long loads = std::atol(argv[2]), lookups = std::atol(argv[3]);
  using Clock = std::chrono::steady_clock;
  std::vector<double> loadMs;
  GeoFile file;
  for (long i = 0; i < loads; ++i) {
    CloseGeoFile(file);
    const auto t0 = Clock::now();
    const std::string error = OpenGeoFile(path, file);
    loadMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!error.empty()) {
      std::fprintf(stderr, "table_lookup: %s\n", error.c_str());
      return 1;
    }
  }
  // Addresses drawn ahead of time so that the timed loop holds only the lookups.
  std::mt19937 rng(20261212);
  std::vector<uint32_t> addresses(1 << 20);
  for (uint32_t& a : addresses) a = rng();
  // Lookups are timed in CPU time of this thread: on a shared machine, time spent preempted would
  // swamp the differences worth seeing.
  const auto cpuNs = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
  };
  size_t sum = 0;
  const double t0 = cpuNs();
  for (long i = 0; i < lookups; ++i) sum += BodyOf(file, addresses[i & (addresses.size() - 1)]).size();
  const double ns = (cpuNs() - t0) / lookups;
  std::sort(loadMs.begin(), loadMs.end());
  // Printing the sum keeps the compiler from dropping the loop.
  std::printf("load_ms %.2f lookup_ns %.1f bytes %zu", loadMs[loadMs.size() / 2], ns, sum);
#if __has_include("geodb6.h")
  // IPv6: addresses drawn from the table's own rows (random 128-bit values would nearly all fall
  // outside the allocated space, in one row), each one somewhere inside its row.
  if (HasIpv6(file)) {
    const GeoSection6& s = file.ipv6;
    std::vector<Address6> six(addresses.size());
    for (Address6& a : six) {
      const uint32_t* w = s.starts + 4 * size_t{rng() % s.rowCount};
      a = {uint64_t{w[0]} << 32 | w[1], (uint64_t{w[2]} << 32 | w[3]) + (rng() & 0xFF)};
    }
    const double t6 = cpuNs();
    for (long i = 0; i < lookups; ++i) sum += BodyOf6(file, six[i & (six.size() - 1)]).size();
    std::printf(" lookup6_ns %.1f bytes %zu", (cpuNs() - t6) / lookups, sum);
  }
#endif
  std::printf("\n");
  CloseGeoFile(file);
  return 0;
}
