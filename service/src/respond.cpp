#include "respond.h"

#include "address.h"

namespace {

Answer Error(int status, std::string_view message) {
  Answer a;
  a.status = status;
  a.text = "{\"error\":\"" + CleanField(message) + "\"}";
  return a;
}

}  // namespace

Answer AnswerRequest(const GeoFile& db, std::string_view method, std::string_view target) {
  const std::string_view path = TargetPath(target);
  const bool known = path == "/ipdb" || path == "/healthz";
  if (!known) return Error(404, "not found");
  if (method != "GET" && method != "HEAD") {
    Answer a = Error(405, "method not allowed");
    a.allow = "GET, HEAD";
    return a;
  }
  if (path == "/healthz") {
    Answer a;
    a.text = "{\"status\":\"ok\",\"ranges\":" + std::to_string(db.rowCount) + ",\"sources\":[";
    // The loader accepts only clean one-word names, versions and dates: nothing to escape.
    for (size_t i = 0; i < db.sources.size(); ++i) {
      const GeoSource& s = db.sources[i];
      a.text += (i ? ",{\"name\":\"" : "{\"name\":\"") + s.name + "\",\"version\":\"" + s.version +
                "\",\"date\":\"" + s.date + "\"}";
    }
    a.text += "]}";
    return a;
  }
  std::string text;
  if (!QueryParam(target, "ip", text)) return Error(400, "missing ip parameter");
  QueryAddress address;
  const std::string problem = ParseAddress(text, address);
  if (!problem.empty()) return Error(400, problem);
  // A table built before it had IPv6 rows cannot answer for IPv6: "unavailable" rather than a
  // 200 with empty fields, which a client would keep as the address's answer for good.
  if (address.v6 && !HasIpv6(db)) return Error(503, "no IPv6 ranges in this table");
  Answer a;
  a.tableBody = address.v6 ? BodyOf6(db, address.v6Address) : BodyOf(db, address.v4);
  a.cacheable = true;
  return a;
}
