// Feeds arbitrary bytes to the multipart/form-data reader as a request body
// with the boundary "b", in read sizes picked by the first byte and with a
// small memory budget so that files spill to temporary files. A form that
// reads must read the same at any read size, and its files must read back.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/http/multipart.h"
#include "lib/http/testing.h"

namespace {

using namespace oxvane;

class Pieces : public http::BodySource {
 public:
  Pieces(std::string_view data, size_t step) : data_(data), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t step_;
};

// The form as text: every file's name and content, every value; or "" when
// the body is refused.
std::string Summary(std::string_view body, size_t step) {
  http::Request req = http::MakeRequest("POST", "/f");
  req.headers.Set("Content-Type", "multipart/form-data; boundary=b");
  req.SetBody(std::make_unique<Pieces>(body, step), -1);
  auto form = http::MultipartForm::Read(
      req, http::MultipartOptions{.max_memory = 64, .temp_dir = "", .max_parts = 64});
  if (!form.ok()) return "";
  std::string out = "ok";
  for (const char* name : {"a", "file", "meta"}) {
    if (auto v = form->Value(name)) out += "|v:" + *v;
    if (const http::FormFile* f = form->File(name)) {
      out += "|f:" + f->filename() + ":";
      auto r = f->Open();
      char buf[256];
      for (;;) {
        auto got = r->Read(buf, sizeof buf);
        if (!got.ok()) abort();
        if (*got == 0) break;
        out.append(buf, *got);
      }
      if (out.size() > (size_t{1} << 20)) abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 13;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (Summary(body, step) != Summary(body, 1 << 16)) abort();
  return 0;
}
