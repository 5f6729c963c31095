// What the service answers to one request, decided without any I/O.
#pragma once
#include <string>
#include <string_view>

#include "geodb.h"

struct Answer {
  int status = 200;
  std::string text;            // a body made for this request (errors, health), or else
  std::string_view tableBody;  // a reply body straight from the table, no copy
  std::string_view allow;      // the Allow header of a 405, else empty
  bool cacheable = false;
};

inline std::string_view AnswerBody(const Answer& a) { return a.text.empty() ? a.tableBody : std::string_view(a.text); }

constexpr const char* kJsonType = "application/json; charset=utf-8";

// `method` as sent ("GET", "HEAD", ...). A HEAD gets the GET answer; the caller drops the body.
Answer AnswerRequest(const GeoFile& db, std::string_view method, std::string_view target);
