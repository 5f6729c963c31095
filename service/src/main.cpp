// zdgeo-server: answers GET /ipdb?ip=ADDRESS from a range table file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: zdgeo-server --db FILE --port N [--listen ADDRESS] [--threads N]\n"
               "                    [--tls-port N --cert FILE --key FILE\n"
               "                     [--ticket-key-file FILE]]\n"
               "                    [--max-connections N] [--read-timeout SECONDS]\n");
}

// Accepts only a whole decimal text no larger than `max`: an empty text fails because `end` stays
// at `text`, and "-1" or an out-of-range number comes back from strtoul as ULONG_MAX, which the
// `max` check refuses.
bool Number(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return end && *end == '\0' && end != text && value <= max;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  bool havePort = false;
  // Every option takes a value, so arguments are consumed in pairs; a flag given as the last
  // argument is a usage error.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) { Usage(); return 2; }
    const char* value = argv[++i];
    unsigned long n = 0;
    // A number that fails Number, or a zero where one is refused, falls through to the final else
    // and prints usage, as an unknown flag does.
    if (arg == "--db") options.dbPath = value;
    else if (arg == "--listen") options.address = value;
    else if (arg == "--port" && Number(value, 65535, n)) { options.port = static_cast<unsigned short>(n); havePort = true; }
    else if (arg == "--tls-port" && Number(value, 65535, n)) {
      options.tlsPort = static_cast<unsigned short>(n);
      options.tls = true;
    }
    else if (arg == "--cert") options.certFile = value;
    else if (arg == "--key") options.keyFile = value;
    else if (arg == "--ticket-key-file") options.ticketKeyFile = value;
    else if (arg == "--threads" && Number(value, 256, n)) options.threads = static_cast<unsigned>(n);
    else if (arg == "--max-connections" && Number(value, 10000000, n) && n > 0) options.maxConnections = n;
    else if (arg == "--read-timeout" && Number(value, 3600, n) && n > 0) options.readTimeoutSeconds = static_cast<unsigned>(n);
    else { Usage(); return 2; }
  }
  // TLS needs all three of port, certificate and key, or none of them: "--tls-port 443 --cert
  // c.pem" alone leaves `keyFile` empty while `tls` is true, so this is false.
  const bool tlsComplete = options.tls == !options.certFile.empty() && options.tls == !options.keyFile.empty();
  // A ticket key file is accepted only together with TLS.
  const bool ticketsWithTls = options.tls || options.ticketKeyFile.empty();
  if (options.dbPath.empty() || !havePort || !tlsComplete || !ticketsWithTls) { Usage(); return 2; }
  return RunServer(options);
}
