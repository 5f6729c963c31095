#include "http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>

namespace {

constexpr std::string_view kCrlf = "\r\n";

// Character classes, looked up in one table: every request's method, target and fields pass
// through them, byte by byte.
enum CharClass : uint8_t {
  kTokenChar = 1,     // a token (method, field name)
  kUriChar = 2,       // unreserved or sub-delimiter (RFC 3986)
  kPathChar = 4,      // beside those, what a path and query may hold: ":@/?"
  kHexChar = 8,
};

constexpr std::array<uint8_t, 256> MakeCharClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool digit = c >= '0' && c <= '9';
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (digit || alpha) t[c] |= kTokenChar | kUriChar | kPathChar;
    if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) t[c] |= kHexChar;
  }
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] |= kTokenChar;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=")) t[c] |= kUriChar | kPathChar;
  for (unsigned char c : std::string_view(":@/?")) t[c] |= kPathChar;
  return t;
}

constexpr std::array<uint8_t, 256> kCharClasses = MakeCharClasses();

bool Is(unsigned char c, CharClass k) { return (kCharClasses[c] & k) != 0; }

bool IsTokenChar(unsigned char c) { return Is(c, kTokenChar); }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Field values may hold visible characters, blanks and (obsolete but harmless) bytes >= 0x80;
// never a control character: a lone CR or LF inside a line is how request smuggling starts.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(unsigned char c) { return Is(c, kHexChar); }

// A URI component of characters of class `k` and well-formed percent escapes (RFC 3986).
bool IsUriPart(std::string_view s, CharClass k) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (Is(c, k)) continue;
    if (c != '%' || i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2]))
      return false;
    i += 2;
  }
  return true;
}

// A Host value or the authority of an absolute target: a registered name, an IPv4 address or a
// bracketed IPv6 one, then an optional ":port". Empty is allowed for Host (a target without
// authority).
bool IsHostValue(std::string_view s) {
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (unsigned char c : s.substr(1, close - 1))
      if (!IsHexDigit(c) && c != ':' && c != '.') return false;
    port = s.substr(close + 1);
  } else {
    const size_t colon = s.find(':');
    if (!IsUriPart(s.substr(0, colon), kUriChar)) return false;
    port = colon == std::string_view::npos ? std::string_view{} : s.substr(colon);
  }
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (unsigned char c : port.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

// The methods HTTP defines (RFC 9110, and PATCH): another is not implemented here (501), where a
// known one the resource does not allow is a 405.
bool IsKnownMethod(std::string_view m) {
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                   "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  return std::find(std::begin(kMethods), std::end(kMethods), m) != std::end(kMethods);
}

// The request target as the path and query to answer (origin form), or empty when it is not a
// valid target. An absolute target (http://host/path?query) must be accepted by a server and is
// taken as its path and query; "*" goes only with OPTIONS.
std::string_view OriginForm(std::string_view target, std::string_view method) {
  if (target == "*") return method == "OPTIONS" ? target : std::string_view{};
  if (target.front() != '/') {
    size_t schemeEnd = 0;
    if (EqualsNoCase(target.substr(0, 7), "http://")) schemeEnd = 7;
    else if (EqualsNoCase(target.substr(0, 8), "https://")) schemeEnd = 8;
    else return {};
    const size_t pathAt = std::min(target.find_first_of("/?", schemeEnd), target.size());
    const std::string_view authority = target.substr(schemeEnd, pathAt - schemeEnd);
    if (authority.empty() || !IsHostValue(authority)) return {};
    target.remove_prefix(pathAt);
    if (target.empty()) return "/";
  }
  // Path and query: no fragment, no quote or other character a URI cannot hold.
  return IsUriPart(target, kPathChar) ? target : std::string_view{};
}

// A Content-Length value: one number, or a list of the same number repeated (as a field sent
// twice is). The number without its leading zeros goes to `length` ("" is zero); false when it
// is not a number or differs from `length` already set by an earlier field.
bool TakeContentLength(std::string_view value, bool& seen, std::string_view& length) {
  if (value.empty()) return false;
  for (;;) {
    const size_t comma = value.find(',');
    std::string_view number = TrimBlanks(value.substr(0, comma));
    if (number.empty()) return false;
    for (unsigned char c : number)
      if (!IsDigit(c)) return false;
    while (!number.empty() && number.front() == '0') number.remove_prefix(1);
    if (seen && number != length) return false;
    seen = true;
    length = number;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

RequestHead Refuse(int status, std::string_view reason) {
  RequestHead head;
  head.outcome = HeadOutcome::kRefused;
  head.status = status;
  head.reason = reason;
  return head;
}

const char* StatusLine(int status) {
  switch (status) {
    case 200: return "HTTP/1.1 200 OK\r\n";
    case 400: return "HTTP/1.1 400 Bad Request\r\n";
    case 404: return "HTTP/1.1 404 Not Found\r\n";
    case 405: return "HTTP/1.1 405 Method Not Allowed\r\n";
    case 413: return "HTTP/1.1 413 Content Too Large\r\n";
    case 414: return "HTTP/1.1 414 URI Too Long\r\n";
    case 431: return "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    case 501: return "HTTP/1.1 501 Not Implemented\r\n";
    case 503: return "HTTP/1.1 503 Service Unavailable\r\n";
    case 505: return "HTTP/1.1 505 HTTP Version Not Supported\r\n";
    default: return "HTTP/1.1 500 Internal Server Error\r\n";
  }
}

}  // namespace

RequestHead ParseRequestHead(std::string_view bytes, size_t limit) {
  // Empty lines before a request are ignored, as HTTP/1.1 asks of servers.
  size_t start = 0;
  while (start + 2 <= bytes.size() && start < limit && bytes.substr(start, 2) == kCrlf) start += 2;
  // Only a finished head is parsed: a client sending a byte at a time costs one look at each line
  // end per read, not one parse. A line end without its CR is refused at once: no line of a
  // request may end so, and waiting for a CRLF that never comes would leave the client hanging.
  size_t end = std::string_view::npos;
  for (size_t at = bytes.find('\n', start); at != std::string_view::npos && at < limit;
       at = bytes.find('\n', at + 1)) {
    if (at == 0 || bytes[at - 1] != '\r') return Refuse(400, "line ending in a bare LF");
    if (at >= start + 3 && bytes[at - 2] == '\n') {
      end = at - 3;
      break;
    }
  }
  if (end == std::string_view::npos) {
    if (bytes.size() < limit) return {};
    const size_t lineEnd = bytes.find('\n', start);
    if (lineEnd == std::string_view::npos || lineEnd >= limit)
      return Refuse(414, "request target too long");
    return Refuse(431, "request header too large");
  }
  RequestHead head;
  head.length = end + 4;
  std::string_view rest = bytes.substr(start, end + 2 - start);  // each line ends in CRLF

  const size_t lineEnd = rest.find(kCrlf);
  std::string_view line = rest.substr(0, lineEnd);
  rest.remove_prefix(lineEnd + 2);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Refuse(400, "bad request line");
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(head.method) || head.target.empty()) return Refuse(400, "bad request line");
  for (unsigned char c : head.target)
    if (c <= 0x20 || c >= 0x7F) return Refuse(400, "bad request line");
  // HTTP/1.x: a later minor version is served as 1.1, which it must understand; another major
  // version is not this server's.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !IsDigit(version[5]) ||
      version[6] != '.' || !IsDigit(version[7]))
    return Refuse(400, "bad HTTP version");
  if (version[5] != '1') return Refuse(505, "HTTP version not supported");
  head.http10 = version[7] == '0';
  if (!IsKnownMethod(head.method)) return Refuse(501, "method not implemented");
  head.target = OriginForm(head.target, head.method);
  if (head.target.empty()) return Refuse(400, "bad request target");

  int hosts = 0;
  bool close = false, keepAlive = false;
  bool transferEncoding = false, unknownCoding = false, lengthSeen = false;
  std::string_view length;
  while (!rest.empty()) {
    const size_t e = rest.find(kCrlf);
    line = rest.substr(0, e);
    rest.remove_prefix(e + 2);
    const size_t colon = line.find(':');
    // A line starting with a blank (an obsolete folded continuation) fails here too.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Refuse(400, "bad header line");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (!IsFieldValue(value)) return Refuse(400, "bad header value");
    if (EqualsNoCase(name, "host")) {
      if (++hosts > 1) return Refuse(400, "more than one Host header");
      if (!IsHostValue(value)) return Refuse(400, "bad Host header");
    } else if (EqualsNoCase(name, "transfer-encoding")) {
      transferEncoding = true;
      std::string_view list = value;
      if (list.empty()) return Refuse(400, "bad Transfer-Encoding");
      while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view coding = TrimBlanks(list.substr(0, comma));
        if (coding.empty()) return Refuse(400, "bad Transfer-Encoding");
        if (!EqualsNoCase(coding, "chunked")) unknownCoding = true;
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      }
    } else if (EqualsNoCase(name, "content-length")) {
      if (!TakeContentLength(value, lengthSeen, length)) return Refuse(400, "bad Content-Length");
    } else if (EqualsNoCase(name, "connection")) {
      std::string_view list = value;
      while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view option = TrimBlanks(list.substr(0, comma));
        if (EqualsNoCase(option, "close")) close = true;
        else if (EqualsNoCase(option, "keep-alive")) keepAlive = true;
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      }
    }
  }
  // Both ways of framing a body at once is how request smuggling starts.
  if (transferEncoding && lengthSeen) return Refuse(400, "Transfer-Encoding beside Content-Length");
  if (unknownCoding) return Refuse(501, "transfer coding not implemented");
  if (transferEncoding) return Refuse(400, "Transfer-Encoding is not accepted");
  if (hosts == 0 && !head.http10) return Refuse(400, "missing Host header");
  if (!length.empty()) return Refuse(413, "request body not accepted");
  head.keepAlive = !close && (!head.http10 || keepAlive);
  head.outcome = HeadOutcome::kComplete;
  return head;
}

Answer RefusalAnswer(const RequestHead& head) {
  Answer a;
  a.status = head.status;
  a.text = "{\"error\":\"" + CleanField(head.reason) + "\"}";
  return a;
}

std::string HttpDate(int64_t seconds) {
  // Days to a civil date (proleptic Gregorian), without the C library's locale or time zone.
  const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const int64_t daySeconds = seconds - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yearOfEra + era * 400 + (month <= 2);
  static constexpr const char* kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT",
                kWeekdays[((days % 7) + 7) % 7], day, kMonths[month - 1], static_cast<long long>(year),
                static_cast<int>(daySeconds / 3600), static_cast<int>(daySeconds / 60 % 60),
                static_cast<int>(daySeconds % 60));
  return text;
}

void FormatResponse(const Answer& answer, bool headOnly, bool http10, bool close,
                    std::string_view date, std::string& out) {
  const std::string_view body = AnswerBody(answer);
  out += StatusLine(answer.status);
  out += "Date: ";
  out += date;
  out += "\r\nServer: zdgeo\r\nContent-Type: ";
  out += kJsonType;
  out += kCrlf;
  if (answer.cacheable) out += "Cache-Control: public, max-age=86400\r\n";
  if (!answer.allow.empty()) {
    out += "Allow: ";
    out += answer.allow;
    out += kCrlf;
  }
  if (close) out += "Connection: close\r\n";
  else if (http10) out += "Connection: keep-alive\r\n";
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, body.size());
  (void)ec;  // a size_t always fits
  out += "Content-Length: ";
  out.append(digits, end);
  out += "\r\n\r\n";
  if (!headOnly) out += body;
}
