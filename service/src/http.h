// The HTTP/1.1 wire format of the service: reading a request head, writing an answer. Pure
// functions over bytes, so that every framing rule can be tested without a socket.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "respond.h"

enum class HeadOutcome { kIncomplete, kComplete, kRefused };

// What a request head says, as far as an answer needs it; views point into the bytes parsed.
// No other field is kept, so a head costs nothing beyond its own bytes however many fields it has.
struct RequestHead {
  HeadOutcome outcome = HeadOutcome::kIncomplete;
  size_t length = 0;  // kComplete: bytes of the head, blank line included
  std::string_view method, target;
  bool http10 = false;
  bool keepAlive = false;
  int status = 0;              // kRefused: the status to answer before closing
  std::string_view reason;     // kRefused: why, for the error body
};

// Reads the request head at the start of `bytes`. A head must end within `limit` bytes (a request
// line that does not: 414, else 431). A request that announces a body is refused (413): no request
// of this service has one, and a body that is never read cannot be mistaken for the next request.
// Transfer-Encoding of any kind (a coding other than chunked: 501), a missing (HTTP/1.1) or
// repeated Host, bare CR or LF, folded or malformed lines, differing Content-Lengths are refused
// (400): after any of these the end of the request is not certain. So are a method HTTP does not
// define (501), an HTTP version other than 1.x (505) and a target that is not a valid URI path
// and query (400). An absolute target (http://host/path) comes back as its path and query.
RequestHead ParseRequestHead(std::string_view bytes, size_t limit);

// The answer to a refused head, whose connection then closes.
Answer RefusalAnswer(const RequestHead& head);

// The Date header's value for a time in seconds since 1970 (UTC): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(int64_t seconds);

// Appends the whole response to `out`: status line, headers (`date` from HttpDate) and, unless
// `headOnly`, the body. `close` announces the end of the connection; an HTTP/1.0 client that asked
// to keep it is told so.
void FormatResponse(const Answer& answer, bool headOnly, bool http10, bool close,
                    std::string_view date, std::string& out);
