/*
 * Keeps a handler's answer in memory: the first status, given or an implied 200, is final and
 * freezes the headers.
 */
#include "lib/http/recorder.h"

namespace oxvane::http {

Headers& ResponseRecorder::Header() {
  if (status_ == 0) return headers_;
  // Copied once, so late edits build on each other.
  if (!late_headers_) late_headers_ = headers_;
  return *late_headers_;
}

void ResponseRecorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
}

void ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  flushed_ = true;
}

}  // namespace oxvane::http
