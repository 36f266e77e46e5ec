// Feeds arbitrary bytes to the CSV record reader. The first byte picks the
// delimiter and the read size; reading in small pieces must give the same
// records as reading at once, and every record must read back unchanged from
// the writer's encoding of it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "csvimport/csvimport.h"
#include "lib/csv/csv.h"

namespace {

using namespace oxvane;

class Pieces : public ByteReader {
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

std::vector<std::vector<std::string>> ReadAll(ByteReader& in, char delim) {
  csv::Reader r(in, csv::ReaderOptions{.delimiter = delim, .max_record_bytes = 1 << 16});
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> f;
  for (;;) {
    auto got = r.Next(&f);
    if (!got.ok() || !*got) break;
    out.push_back(f);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char delims[3] = {',', ';', '\t'};
  char delim = delims[data[0] % 3];
  size_t step = 1 + (data[0] >> 2) % 7;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  StringViewReader whole(text);
  auto a = ReadAll(whole, delim);
  Pieces pieces(text, step);
  auto b = ReadAll(pieces, delim);
  if (a != b) abort();

  std::string encoded;
  csv::Writer w([&](std::string_view s) { encoded.append(s); }, delim);
  for (const auto& rec : a) w.WriteRecord(rec);
  StringViewReader again(encoded);
  if (ReadAll(again, delim) != a) abort();

  // The import layer on top never crashes either.
  StringViewReader for_parse(text);
  (void)csvimport::Parse(for_parse, 50);
  return 0;
}
