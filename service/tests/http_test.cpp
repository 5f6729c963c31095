/*
 * Checks the HTTP layer in http.h through its free functions, table by table. ParseRequestHead
 * reads raw bytes against a size limit and reports one of three outcomes: a complete head, a head
 * still waiting for bytes, or a refusal with a status and reason. RefusalAnswer turns such a
 * refusal into an Answer. FormatResponse writes an Answer as a whole response, using a Date string
 * of the kind HttpDate produces. Each table row carries a label that is streamed into the failure
 * message, so a failing row can be found.
 */
#include <gtest/gtest.h>

#include <string>

#include "http.h"

namespace {

// Limit passed to every ParseRequestHead call here. The size cases at the end of the framing table
// are built from it, so they stay just past the limit if it changes.
constexpr size_t kLimit = 4096;

// One row of the framing table: the label printed on failure, the raw bytes, the expected outcome,
// and a number whose meaning depends on that outcome.
struct HeadCase {
  const char* what;
  std::string bytes;
  HeadOutcome outcome;
  int status;  // kRefused: the status; kComplete: 1 if the connection stays open, 0 if not
};

// Framing: where a request ends, and which requests are refused before anything is answered.
TEST(ParseRequestHead, FramingTable) {
  // Shared origin-form request line. Most rows append header lines and the closing blank line to
  // it, so they differ only in the fields under test.
  const std::string get = "GET /ipdb?ip=1.2.3.4 HTTP/1.1\r\n";
  // Rows are grouped by outcome: complete heads, then heads still waiting for bytes, then refusals
  // with 400, 501 or 505. A nonzero announced body is refused with 413, even when well formed or
  // too big to read. A request line or whole head that does not end within kLimit bytes is refused
  // with 414 or 431. A bare LF is refused even before the head ends, so such a request is never
  // left waiting.
  const HeadCase cases[] = {
      {"plain keep-alive request", get + "Host: a\r\n\r\n", HeadOutcome::kComplete, 1},
      {"HTTP/1.0 needs no Host and closes", "GET / HTTP/1.0\r\n\r\n", HeadOutcome::kComplete, 0},
      {"HTTP/1.0 asking to stay open", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", HeadOutcome::kComplete, 1},
      {"close among other options", get + "Host: a\r\nConnection: upgrade, CLOSE\r\n\r\n", HeadOutcome::kComplete, 0},
      {"empty lines before the request", "\r\n\r\n" + get + "Host: a\r\n\r\n", HeadOutcome::kComplete, 1},
      {"Content-Length zero is no body", get + "Host: a\r\nContent-Length: 00\r\n\r\n", HeadOutcome::kComplete, 1},
      {"blanks around values, empty Host", get + "Host:\t\r\nX-A:  b c \r\n\r\n", HeadOutcome::kComplete, 1},
      {"bracketed IPv6 Host with port", get + "Host: [2001:db8::1]:8080\r\n\r\n", HeadOutcome::kComplete, 1},
      {"Host with a port", get + "Host: a.example:80\r\n\r\n", HeadOutcome::kComplete, 1},
      {"Host with an empty port", get + "Host: a:\r\n\r\n", HeadOutcome::kComplete, 1},
      {"Content-Length 0 twice", get + "Host: a\r\nContent-Length: 0\r\nContent-Length: 00\r\n\r\n",
       HeadOutcome::kComplete, 1},
      {"Content-Length list of zeros", get + "Host: a\r\nContent-Length: 0, 0\r\n\r\n", HeadOutcome::kComplete, 1},
      {"HTTP/1.2 served as 1.1", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", HeadOutcome::kComplete, 1},
      {"absolute target", "GET http://a/ipdb?ip=1.2.3.4 HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kComplete, 1},
      {"a method the resource may not allow", "DELETE /ipdb HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kComplete, 1},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kComplete, 1},
      {"percent escapes and sub-delimiters", "GET /ipdb?ip=1.2.3.4&x=%2F!$'()*+,;=:@ HTTP/1.1\r\nHost: a\r\n\r\n",
       HeadOutcome::kComplete, 1},

      {"not yet ended", get + "Host: a\r\n", HeadOutcome::kIncomplete, 0},
      {"only the request line so far", "GET /ipdb?ip=1.2.3", HeadOutcome::kIncomplete, 0},

      {"missing Host", get + "\r\n", HeadOutcome::kRefused, 400},
      {"two Host fields", get + "Host: a\r\nhost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Host with a blank", get + "Host: a b\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Host with a path", get + "Host: a/b\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Host with an open bracket", get + "Host: [::1\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Host with two colons", get + "Host: a:b:c\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Host with text after the bracket", get + "Host: [::1]x\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Host with a letter in the port", get + "Host: a:8o\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Host with user information", get + "Host: u@a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Transfer-Encoding chunked", get + "Host: a\r\nTransfer-Encoding: chunked\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Transfer-Encoding gzip", get + "Host: a\r\nTransfer-Encoding: gzip\r\n\r\n", HeadOutcome::kRefused, 501},
      {"Transfer-Encoding chunked, gzip", get + "Host: a\r\ntransfer-encoding: chunked, gzip\r\n\r\n",
       HeadOutcome::kRefused, 501},
      {"Transfer-Encoding gzip, chunked", get + "Host: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       HeadOutcome::kRefused, 501},
      {"Transfer-Encoding xchunked", get + "Host: a\r\nTRANSFER-ENCODING: xchunked\r\n\r\n", HeadOutcome::kRefused,
       501},
      {"Transfer-Encoding with an empty member", get + "Host: a\r\nTransfer-Encoding: chunked,\r\n\r\n",
       HeadOutcome::kRefused, 400},
      {"Transfer-Encoding empty", get + "Host: a\r\nTransfer-Encoding:\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Transfer-Encoding beside Content-Length",
       get + "Host: a\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Content-Length not a number", get + "Host: a\r\nContent-Length: 1x\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Content-Length 0 then 5", get + "Host: a\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n",
       HeadOutcome::kRefused, 400},
      {"Content-Length list that differs", get + "Host: a\r\nContent-Length: 5, 6\r\n\r\n", HeadOutcome::kRefused,
       400},
      {"Content-Length list with an empty member", get + "Host: a\r\nContent-Length: 0,,0\r\n\r\n",
       HeadOutcome::kRefused, 400},
      {"Content-Length negative", get + "Host: a\r\nContent-Length: -1\r\n\r\n", HeadOutcome::kRefused, 400},
      {"Content-Length empty", get + "Host: a\r\nContent-Length:\r\n\r\n", HeadOutcome::kRefused, 400},
      {"bare CR inside a line", get + "Host: a\rX: b\r\n\r\n", HeadOutcome::kRefused, 400},
      {"bare LF inside the head", get + "Host: a\nX: b\r\n\r\n", HeadOutcome::kRefused, 400},
      {"every line ending in a bare LF", "GET / HTTP/1.1\nHost: a\n\n", HeadOutcome::kRefused, 400},
      {"bare LF, head not ended yet", "GET / HTTP/1.1\nHost: a\n", HeadOutcome::kRefused, 400},
      {"bare LF after an empty line", "\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"NUL in a value", get + std::string("Host: a\r\nX: a\0b\r\n\r\n", 21), HeadOutcome::kRefused, 400},
      {"folded line", get + "Host: a\r\nX: a\r\n  b\r\n\r\n", HeadOutcome::kRefused, 400},
      {"blank before the colon", get + "Host : a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"line without a colon", get + "Host: a\r\nnonsense\r\n\r\n", HeadOutcome::kRefused, 400},
      {"empty field name", get + "Host: a\r\n: b\r\n\r\n", HeadOutcome::kRefused, 400},
      {"HTTP/2 on the request line", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 505},
      {"version of two digits", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"a method HTTP does not define", "FOO /ipdb HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 501},
      {"methods are case-sensitive", "get /ipdb HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 501},
      {"fragment in the target", "GET /ipdb?ip=1.2.3.4#x HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"quote in the target", "GET /ipdb?ip=\"1.2.3.4 HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"target without a leading slash", "GET ipdb?ip=1.2.3.4 HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused,
       400},
      {"broken percent escape", "GET /ipdb?ip=%zz HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"* with GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"absolute target of another scheme", "GET ftp://a/ipdb HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused,
       400},
      {"absolute target without a host", "GET http:///ipdb HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"absolute target with user information", "GET http://u@a/ipdb HTTP/1.1\r\nHost: a\r\n\r\n",
       HeadOutcome::kRefused, 400},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"no version", "GET /\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"two blanks before the target", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"blank inside the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", HeadOutcome::kRefused, 400},

      {"announced body", "POST /ipdb HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", HeadOutcome::kRefused,
       413},
      {"body announced twice alike", get + "Host: a\r\nContent-Length: 5, 5\r\n\r\n", HeadOutcome::kRefused, 413},
      {"body longer than any number", get + "Host: a\r\nContent-Length: 99999999999999999999999999\r\n\r\n",
       HeadOutcome::kRefused, 413},

      {"head without end at the limit", get + "X: " + std::string(kLimit, 'a'), HeadOutcome::kRefused, 431},
      {"request line without end at the limit", "GET /" + std::string(kLimit, 'a'), HeadOutcome::kRefused, 414},
      {"request line ending past the limit", "GET /ipdb?x=" + std::string(kLimit, 'a') + " HTTP/1.1\r\n\r\n",
       HeadOutcome::kRefused, 414},
      {"head ending past the limit", get + "X: " + std::string(kLimit, 'a') + "\r\n\r\n", HeadOutcome::kRefused, 431},
      {"many tiny fields past the limit", get + "Host: a\r\n" + [] {
         // 1000 fields of five bytes each add 5000 bytes, past the 4096 limit, although every line
         // is short; the limit is on the whole head, not on one line.
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "a:b\r\n";
         return s;
       }() + "\r\n", HeadOutcome::kRefused, 431},
  };
  // Each row is checked on its own; for kIncomplete only the outcome is compared.
  for (const HeadCase& c : cases) {
    const RequestHead head = ParseRequestHead(c.bytes, kLimit);
    EXPECT_EQ(head.outcome, c.outcome) << c.what;
    if (c.outcome == HeadOutcome::kRefused) {
      EXPECT_EQ(head.status, c.status) << c.what;
      // Every refusal must carry a reason, since RefusalAnswer puts it into the reply body.
      EXPECT_FALSE(head.reason.empty()) << c.what;
    }
    if (c.outcome == HeadOutcome::kComplete) {
      // For complete heads status holds 1 or 0, so this compares keepAlive with the expected flag.
      EXPECT_EQ(head.keepAlive, c.status == 1) << c.what;
    }
  }
}

// An empty line and a long field surround the first request. The parser must stop at that
// request's blank line and not read into the second.
TEST(ParseRequestHead, FindsMethodTargetAndTheEndOfTheFirstOfPipelinedRequests) {
  const std::string first =
      "\r\nHEAD /ipdb?ip=8.8.8.8 HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(100, 'x') + "\r\n\r\n";
  const std::string bytes = first + "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  const RequestHead head = ParseRequestHead(bytes, kLimit);  // its views point into bytes
  ASSERT_EQ(head.outcome, HeadOutcome::kComplete);
  EXPECT_EQ(head.method, "HEAD");
  EXPECT_EQ(head.target, "/ipdb?ip=8.8.8.8");
  EXPECT_FALSE(head.http10);
  // length counts from the start of the buffer, leading CRLF included, so the next pipelined
  // request begins at bytes[head.length].
  EXPECT_EQ(head.length, first.size());
}

// Absolute-form targets are reported as path and query only. The scheme is matched regardless of
// case, a port or bracketed IPv6 host is dropped, and an empty path becomes "/". An origin-form
// target passes through unchanged.
TEST(ParseRequestHead, AbsoluteTargetAnsweredAsItsPathAndQuery) {
  const struct {
    const char* target;
    const char* path;
  } cases[] = {
      {"http://ipdb.example/ipdb?ip=8.8.8.8", "/ipdb?ip=8.8.8.8"},
      {"HTTPS://ipdb.example:443/healthz", "/healthz"},
      {"http://[::1]:8080/ipdb?ip=1.2.3.4", "/ipdb?ip=1.2.3.4"},
      {"http://ipdb.example", "/"},
      {"/ipdb?ip=8.8.8.8", "/ipdb?ip=8.8.8.8"},
  };
  for (const auto& c : cases) {
    // bytes lives for one iteration only, and head.target is compared within it, because the head
    // points into bytes.
    const std::string bytes = std::string("GET ") + c.target + " HTTP/1.1\r\nHost: a\r\n\r\n";
    const RequestHead head = ParseRequestHead(bytes, kLimit);
    ASSERT_EQ(head.outcome, HeadOutcome::kComplete) << c.target;
    EXPECT_EQ(head.target, c.path) << c.target;
  }
}

// HttpDate formats seconds since the Unix epoch as an IMF-fixdate in GMT. The cases cover the
// epoch itself, a leap day in a century year, and the last second of 2099, as the expected strings
// show.
TEST(HttpDate, ImfFixdateInUtc) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");  // the example HTTP gives
  EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(HttpDate(1797163515), "Sun, 13 Dec 2026 12:05:15 GMT");
  EXPECT_EQ(HttpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

// Each case compares a whole response byte for byte, which fixes the header order. That order is:
// status line, Date, Server, Content-Type, Cache-Control for cacheable answers, Allow when set,
// Connection when needed, then Content-Length and the body.
TEST(FormatResponse, WholeResponsesByKind) {
  Answer found;
  // 20 bytes, the Content-Length expected below. status is left at its default, which the expected
  // status line shows as 200.
  found.tableBody = R"({"countryCode":"US"})";
  found.cacheable = true;
  Answer refused;
  refused.status = 405;
  // 30 bytes, matching the Content-Length of the 405 case.
  refused.text = R"({"error":"method not allowed"})";
  refused.allow = "GET, HEAD";
  const struct {
    const char* what;
    // Refers to found or refused, both of which outlive the array.
    const Answer& answer;
    // headOnly keeps the GET headers and Content-Length but drops the body. http10 with close
    // false yields "Connection: keep-alive", and close yields "Connection: close". A kept-open
    // HTTP/1.1 reply has no Connection line.
    bool headOnly, http10, close;
    const char* expected;
  } cases[] = {
      {"table answer", found, false, false, false,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Server: zdgeo\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Cache-Control: public, max-age=86400\r\nContent-Length: 20\r\n\r\n{\"countryCode\":\"US\"}"},
      {"HEAD: the GET's length, no body", found, true, false, false,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Server: zdgeo\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Cache-Control: public, max-age=86400\r\nContent-Length: 20\r\n\r\n"},
      {"HTTP/1.0 kept open is told so", found, false, true, false,
       "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Server: zdgeo\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Cache-Control: public, max-age=86400\r\nConnection: keep-alive\r\nContent-Length: 20\r\n\r\n"
       "{\"countryCode\":\"US\"}"},
      {"405 with Allow, closing", refused, false, false, true,
       "HTTP/1.1 405 Method Not Allowed\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Server: zdgeo\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Allow: GET, HEAD\r\nConnection: close\r\nContent-Length: 30\r\n\r\n{\"error\":\"method not allowed\"}"},
  };
  for (const auto& c : cases) {
    // out is given text and then cleared, so the call receives an empty string whose storage was
    // already used, as a buffer reused across responses would be.
    std::string out = "left from before";
    out.clear();
    // The date is passed in rather than read from the clock, so the expected bytes are fixed.
    FormatResponse(c.answer, c.headOnly, c.http10, c.close, "Sun, 06 Nov 1994 08:49:37 GMT", out);
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

TEST(RefusalAnswer, StatusAndReasonAsJson) {
  // Two Host fields refuse the head with 400. RefusalAnswer keeps that status and wraps the reason
  // into a JSON object with a single "error" member.
  const RequestHead head = ParseRequestHead("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kLimit);
  const Answer a = RefusalAnswer(head);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.text, R"({"error":"more than one Host header"})");
}

}  // namespace
