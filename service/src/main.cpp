// zdgeo-server: answers GET /ipdb?ip=ADDRESS from a range table file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "geodb.h"
#include "server.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: zdgeo-server --db FILE --port N [--listen ADDRESS] [--threads N]\n"
               "                    [--max-connections N] [--read-timeout SECONDS]\n");
}

bool Number(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return end && *end == '\0' && end != text && value <= max;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::string db;
  bool havePort = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) { Usage(); return 2; }
    const char* value = argv[++i];
    unsigned long n = 0;
    if (arg == "--db") db = value;
    else if (arg == "--listen") options.address = value;
    else if (arg == "--port" && Number(value, 65535, n)) { options.port = static_cast<unsigned short>(n); havePort = true; }
    else if (arg == "--threads" && Number(value, 256, n)) options.threads = static_cast<unsigned>(n);
    else if (arg == "--max-connections" && Number(value, 10000000, n) && n > 0) options.maxConnections = n;
    else if (arg == "--read-timeout" && Number(value, 3600, n) && n > 0) options.readTimeoutSeconds = static_cast<unsigned>(n);
    else { Usage(); return 2; }
  }
  if (db.empty() || !havePort) { Usage(); return 2; }
  const auto t0 = std::chrono::steady_clock::now();
  GeoFile file;
  const std::string error = OpenGeoFile(db, file);
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-server: %s\n", error.c_str());
    return 1;
  }
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // stdout carries the one "listening" line that scripts wait for; the rest goes to stderr.
  std::fprintf(stderr, "zdgeo-server: mapped %s in %.1f ms\n", db.c_str(), ms);
  const int code = RunServer(options, file);
  CloseGeoFile(file);
  return code;
}
