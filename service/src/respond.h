// What the service answers to one request, decided without any I/O.
#pragma once
#include <string>
#include <string_view>

#include "geodb.h"

struct Answer {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::string allow;  // the Allow header of a 405, else empty
  bool cacheable = false;
};

// `method` as sent ("GET", "HEAD", ...). A HEAD gets the GET answer; the caller drops the body.
Answer AnswerRequest(const GeoFile& db, std::string_view method, std::string_view target);
