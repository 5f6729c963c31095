// The HTTP/1.1 wire format of the service: reading a request head, writing an answer. Pure
// functions over bytes, so that every framing rule can be tested without a socket.
#pragma once
#include <cstddef>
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

// Reads the request head at the start of `bytes`. A head must end within `limit` bytes (431).
// A request that announces a body is refused (413): no request of this service has one, and a
// body that is never read cannot be mistaken for the next request. Transfer-Encoding of any
// kind, a missing (HTTP/1.1) or repeated Host, bare CR or LF, folded or malformed lines are
// refused (400): after any of these the end of the request is not certain.
RequestHead ParseRequestHead(std::string_view bytes, size_t limit);

// The answer to a refused head, whose connection then closes.
Answer RefusalAnswer(const RequestHead& head);

// Appends the whole response to `out`: status line, headers and, unless `headOnly`, the body.
// `close` announces the end of the connection; an HTTP/1.0 client that asked to keep it is told so.
void FormatResponse(const Answer& answer, bool headOnly, bool http10, bool close, std::string& out);
