/*
 * Runs MultipartForm::Read on bodies built in memory and checks the values, files and error kinds
 * that come back. Body joins the parts that FilePart and ValuePart make, and MakeForm wraps the
 * text in a request whose Trickle source hands it out in pieces, so the parser has to resume at
 * arbitrary points. Small memory budgets push files into the spool, where the tests also count
 * directory entries and open descriptors. Other tests cover caps, limits, malformed input and
 * quoting.
 */
#include "lib/http/multipart.h"

#include <dirent.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http/testing.h"
#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"

namespace oxvane::http {
namespace {

// Hands out the body in pieces of `step` bytes, so boundaries straddle reads.
class Trickle : public BodySource {
 public:
  Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once the data is used up k is 0, which the form reader takes as the end of the body.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

std::string Body(const std::vector<std::string>& parts, std::string_view b = "XyZ") {
  std::string out = "preamble to ignore\r\n";
  // The CR LF after p belongs to the next boundary, so p arrives without it.
  for (const auto& p : parts) out += "--" + std::string(b) + "\r\n" + p + "\r\n";
  out += "--" + std::string(b) + "--\r\nepilogue";
  return out;
}

// Arguments go in unescaped, so the Windows path below reaches the parser with bare backslashes.
std::string FilePart(std::string_view name, std::string_view filename, std::string_view data) {
  return fmt::format(
      "Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: text/csv\r\n\r\n{}",
      name, filename, data);
}

std::string ValuePart(std::string_view name, std::string_view data) {
  return fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n{}", name, data);
}

// An empty ctype selects the default with boundary XyZ, the one Body uses unless told otherwise.
Request MakeForm(std::string body, size_t step, std::string_view ctype = "") {
  Request req = MakeRequest("POST", "/upload");
  req.headers.Set("Content-Type",
                  ctype.empty() ? "multipart/form-data; boundary=XyZ" : std::string(ctype));
  int64_t len = static_cast<int64_t>(body.size());
  req.SetBody(std::make_unique<Trickle>(std::move(body), step), len);
  return req;
}

std::string ReadAllOf(const FormFile& f) {
  auto r = f.Open();
  std::string out;
  // Smaller than the larger test files, so they take several reads and the reader must keep its
  // position.
  char buf[1000];
  for (;;) {
    auto got = r->Read(buf, sizeof buf);
    EXPECT_TRUE(got.ok());
    if (!got.ok() || *got == 0) return out;
    out.append(buf, *got);
  }
}

TEST(MultipartTest, FilesAndValuesInAnyReadSize) {
  // A payload with near-boundaries inside it.
  const std::string data = "a,b\r\n--Xy\r\n--XyZZ no\r\n\r\n1,2";
  const std::string body =
      Body({ValuePart("meta", "{\"k\":\"v\"}"), FilePart("file", "C:\\dir\\seed.sql", data),
            ValuePart("empty", "")});
  // One byte at a time stops the parser at every position of each boundary and header; the last
  // step delivers the whole body in one read.
  for (size_t step : {size_t{1}, size_t{3}, size_t{17}, size_t{1} << 20}) {
    Request req = MakeForm(body, step);
    auto form = MultipartForm::Read(req);
    ASSERT_TRUE(form.ok()) << form.status().message();
    EXPECT_EQ(form->Value("meta"), "{\"k\":\"v\"}");
    EXPECT_EQ(form->Value("empty"), "");
    EXPECT_FALSE(form->Value("file").has_value());
    const FormFile* f = form->File("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename(), "C:\\dir\\seed.sql");
    EXPECT_EQ(f->BaseName(), "seed.sql");
    EXPECT_EQ(f->content_type(), "text/csv");
    EXPECT_EQ(f->size(), data.size());
    EXPECT_FALSE(f->spooled());
    EXPECT_EQ(ReadAllOf(*f), data);
    EXPECT_EQ(ReadAllOf(*f), data);  // every Open starts again
    EXPECT_EQ(form->File("meta"), nullptr);
  }
}

size_t EntriesIn(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    n += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
  closedir(d);
  return n;
}

TEST(MultipartTest, LargeFileSpillsToAFileThatLeavesNoTrace) {
  oxvane::testing::TempDir dir;
  std::string data;
  // The rows add up to 208,890 bytes, far beyond both the 1000-byte budget and a single 64 KiB
  // read.
  for (int i = 0; i < 20000; ++i) data += std::to_string(i) + ",row\r\n";
  MultipartOptions opt{.max_memory = 1000, .temp_dir = dir.path()};
  {
    Request req = MakeForm(
        Body({FilePart("small", "s.txt", "tiny"), FilePart("file", "big.csv", data)}), 4096);
    auto form = MultipartForm::Read(req, opt);
    ASSERT_TRUE(form.ok()) << form.status().message();
    EXPECT_FALSE(form->File("small")->spooled());
    const FormFile* f = form->File("file");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->spooled());
    EXPECT_EQ(ReadAllOf(*f), data);
    EXPECT_EQ(EntriesIn(dir.path()), 0u);  // unlinked while open
  }
  // A form that fails half-way leaves nothing either.
  Request bad = MakeForm("--XyZ\r\n" + FilePart("file", "big.csv", data), 4096);
  // The closing boundary is missing, which shows after data has gone to the spool, so a filled
  // spool must vanish on the error path.
  EXPECT_FALSE(MultipartForm::Read(bad, opt).ok());
  EXPECT_EQ(EntriesIn(dir.path()), 0u);
}

// A spool that runs out of room is told from a malformed form, and leaves
// nothing behind.
TEST(MultipartTest, FullSpoolIsNoMalformedForm) {
  oxvane::testing::TempDir dir;
  const std::string data(64 * 1024, 'x');
  MultipartOptions opt{.max_memory = 1000, .temp_dir = dir.path()};
  Request req = MakeForm(Body({FilePart("file", "big.bin", data)}), 4096);
  // The lambda confines the size limit to the read: its scope object is destroyed before the
  // assertions run.
  Result<MultipartForm> form = [&] {
    oxvane::testing::FileSizeLimitScope full(16 * 1024);
    return MultipartForm::Read(req, opt);
  }();
  ASSERT_FALSE(form.ok());
  EXPECT_TRUE(form.status().Is(kErrSpoolFull)) << form.status().message();
  // The ending is the strerror text for EFBIG, one of the errors SpoolError maps to kErrSpoolFull.
  EXPECT_EQ(form.status().message(), "multipart: write temporary file: File too large");
  EXPECT_EQ(EntriesIn(dir.path()), 0u);
}

// Includes the descriptor that opendir itself holds; it is in both counts, so comparing them is
// unaffected.
size_t OpenDescriptors() { return EntriesIn("/proc/self/fd"); }

TEST(MultipartTest, SpooledFilesShareOneDescriptor) {
  oxvane::testing::TempDir dir;
  std::vector<std::string> parts, contents;
  // Sizes run from 300 to 339. The first three files use 300 + 301 + 302 = 903 of the 1000 bytes,
  // and no later one fits in the remaining 97, so 37 are spooled. Moving a file returns its bytes
  // to the budget, which leaves room for the 5-byte value at the end.
  for (int i = 0; i < 40; ++i) {
    contents.push_back(std::string(300 + i, static_cast<char>('a' + i % 26)));
    parts.push_back(FilePart("f" + std::to_string(i), "p.bin", contents.back()));
  }
  parts.push_back(ValuePart("after", "value"));
  const size_t before = OpenDescriptors();
  MultipartOptions opt{.max_memory = 1000, .temp_dir = dir.path()};
  Request req = MakeForm(Body(parts), 97);
  auto form = MultipartForm::Read(req, opt);
  ASSERT_TRUE(form.ok()) << form.status().message();
  EXPECT_LE(OpenDescriptors(), before + 1);
  size_t spooled = 0;
  for (size_t i = 0; i < contents.size(); ++i) {
    const FormFile* f = form->File("f" + std::to_string(i));
    ASSERT_NE(f, nullptr);
    spooled += f->spooled();
    EXPECT_EQ(f->size(), contents[i].size());
    EXPECT_EQ(ReadAllOf(*f), contents[i]) << i;
  }
  EXPECT_GE(spooled, 35u);
  EXPECT_EQ(form->Value("after"), "value");
}

TEST(MultipartTest, PartCountIsCapped) {
  std::vector<std::string> parts;
  for (int i = 0; i < 6; ++i) parts.push_back(ValuePart("v", "x"));
  // The cap is inclusive: six parts pass at 6 and fail at 5.
  for (size_t cap : {size_t{5}, size_t{6}}) {
    Request req = MakeForm(Body(parts), 64);
    MultipartOptions opt;
    opt.max_parts = cap;
    auto form = MultipartForm::Read(req, opt);
    if (cap == 6) {
      EXPECT_TRUE(form.ok()) << form.status().message();
    } else {
      ASSERT_FALSE(form.ok());
      EXPECT_TRUE(form.status().Is(kErrTooManyParts)) << form.status().message();
    }
  }
  // The default cap, with parts of nothing.
  std::string body;
  // The <= makes 1001 parts, one above the default of 1000.
  for (size_t i = 0; i <= kMaxFormParts; ++i) body += "--XyZ\r\n" + FilePart("f", "e", "") + "\r\n";
  body += "--XyZ--";
  Request req = MakeForm(body, 4096);
  EXPECT_TRUE(MultipartForm::Read(req).status().Is(kErrTooManyParts));
}

TEST(MultipartTest, BodyLimit) {
  std::string body = Body({FilePart("file", "x.sql", std::string(5000, 'x'))});
  {
    Request req = MakeForm(body, 512);
    req.LimitBody(1000);
    auto form = MultipartForm::Read(req);
    ASSERT_FALSE(form.ok());
    EXPECT_TRUE(form.status().Is(kErrBodyTooLarge));  // refused on the declared length
  }
  {
    Request req = MakeForm(body, 512);
    // With -1 the check on the declared length is skipped, so the limit has to strike during the
    // read.
    req.SetBody(std::make_unique<Trickle>(body, 512), -1);  // length unknown
    req.LimitBody(1000);
    auto form = MultipartForm::Read(req);
    ASSERT_FALSE(form.ok());
    EXPECT_TRUE(form.status().Is(kErrBodyTooLarge));
  }
  {
    Request req = MakeForm(body, 512);
    // A body exactly as long as the limit is accepted.
    req.LimitBody(body.size());
    EXPECT_TRUE(MultipartForm::Read(req).ok());
  }
}

TEST(MultipartTest, MalformedForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no boundary", "application/json"},
      {"empty boundary", "multipart/form-data; boundary="},
      {"wrong type", "multipart/mixed; boundary=XyZ"},
  };
  // The body itself is well formed for XyZ, so the Content-Type alone causes the failure.
  for (const auto& [name, ctype] : cases) {
    Request req = MakeForm(Body({ValuePart("a", "b")}), 100, ctype);
    auto form = MultipartForm::Read(req);
    ASSERT_FALSE(form.ok()) << name;
    EXPECT_TRUE(form.status().Is(kErrMultipartMalformed)) << name;
  }
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"empty body", ""},
      {"no closing boundary", "--XyZ\r\n" + ValuePart("a", "b")},
      {"header never ends", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n"},
      {"no disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--"},
      {"bad header line", "--XyZ\r\nnonsense\r\n\r\nx\r\n--XyZ--"},
      {"bad boundary line", "--XyZ junk\r\n" + ValuePart("a", "b") + "\r\n--XyZ--"},
      {"huge header", "--XyZ\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\nx\r\n--XyZ--"},
  };
  for (const auto& [name, body] : bodies) {
    // In pieces of 100 bytes the huge header is refused while still incomplete, once more than 16
    // KiB are buffered.
    Request req = MakeForm(body, 100);
    auto form = MultipartForm::Read(req);
    ASSERT_FALSE(form.ok()) << name;
    EXPECT_TRUE(form.status().Is(kErrMultipartMalformed))
        << name << ": " << form.status().message();
  }
  // Values are held in memory, so they count against the budget.
  Request req = MakeForm(Body({ValuePart("meta", std::string(3000, 'm'))}), 100);
  // 3000 bytes against a budget of 1000: a file would spill, a value fails the form.
  EXPECT_TRUE(MultipartForm::Read(req, MultipartOptions{.max_memory = 1000, .temp_dir = ""})
                  .status()
                  .Is(kErrMultipartMalformed));
}

TEST(MultipartTest, QuotedParametersAndBoundary) {
  // The name holds an escaped quote, the filename a semicolon and the boundary a space. No
  // preamble comes first, so the first boundary is found thanks to the CR LF that FormBuilder puts
  // in front.
  std::string body =
      "--a b\r\nContent-Disposition: form-data; name=\"f\\\"x\"; filename=\"q;u.csv\"\r\n\r\n"
      "data\r\n--a b--";
  // The media type matches in any letter case, and boundary need not be the first parameter.
  Request req = MakeForm(body, 5, "Multipart/Form-Data; charset=x; boundary=\"a b\"");
  auto form = MultipartForm::Read(req);
  ASSERT_TRUE(form.ok()) << form.status().message();
  const FormFile* f = form->File("f\"x");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename(), "q;u.csv");
  EXPECT_EQ(ReadAllOf(*f), "data");
}

}  // namespace
}  // namespace oxvane::http
