#include "http.h"

#include <charconv>

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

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

// A Host value: a registered name, an IPv4 or bracketed IPv6 address, an optional port; empty is
// allowed (a target without authority). Only the characters these can hold.
bool IsHostValue(std::string_view s) {
  for (unsigned char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (!alnum && std::string_view("-._~%!$&'()*+,;=:[]").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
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
    case 431: return "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    case 503: return "HTTP/1.1 503 Service Unavailable\r\n";
    default: return "HTTP/1.1 500 Internal Server Error\r\n";
  }
}

}  // namespace

RequestHead ParseRequestHead(std::string_view bytes, size_t limit) {
  // Empty lines before a request are ignored, as HTTP/1.1 asks of servers.
  size_t start = 0;
  while (start + 2 <= bytes.size() && start < limit && bytes.substr(start, 2) == kCrlf) start += 2;
  // Only a finished head is parsed: a client sending a byte at a time costs one search per read,
  // not one parse.
  const size_t end = bytes.find("\r\n\r\n", start);
  if (end == std::string_view::npos || end + 4 > limit) {
    if (bytes.size() >= limit || end != std::string_view::npos) return Refuse(431, "request header too large");
    return {};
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
  if (version == "HTTP/1.1") head.http10 = false;
  else if (version == "HTTP/1.0") head.http10 = true;
  else return Refuse(400, "unsupported HTTP version");

  int hosts = 0;
  bool body = false, close = false, keepAlive = false;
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
      return Refuse(400, "Transfer-Encoding is not accepted");
    } else if (EqualsNoCase(name, "content-length")) {
      if (value.empty()) return Refuse(400, "bad Content-Length");
      for (char c : value) {
        if (c < '0' || c > '9') return Refuse(400, "bad Content-Length");
        if (c != '0') body = true;
      }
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
  if (hosts == 0 && !head.http10) return Refuse(400, "missing Host header");
  if (body) return Refuse(413, "request body not accepted");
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

void FormatResponse(const Answer& answer, bool headOnly, bool http10, bool close, std::string& out) {
  const std::string_view body = AnswerBody(answer);
  out += StatusLine(answer.status);
  out += "Server: zdgeo\r\nContent-Type: ";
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
