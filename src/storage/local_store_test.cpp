/*
 * Runs LocalStore against real directories, links and files below a temporary directory. The
 * fixture makes a new store for each test; Source feeds Save in small pieces and can fail at the
 * end, and ReadAll and Entries show what the store then holds. Many checks go round the store and
 * look at the disk itself, so that a wrong place, wrong mode or leftover temporary file shows up.
 */
#include "storage/local_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/strings.h"
#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"

namespace oxvane::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Yields `data` in pieces of `chunk` bytes, then fails when `fail_after` is set.
class Source : public ByteReader {
 public:
  // The small default piece makes Save go round its copy loop: "data" arrives as 3 bytes, then 1,
  // then the zero that ends it.
  explicit Source(std::string data, size_t chunk = 3, bool fail_after = false)
      : data_(std::move(data)), chunk_(chunk), fail_(fail_after) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The failure comes after all the data was handed out, so Save has already written to its
    // temporary file when it meets the error.
    if (pos_ == data_.size()) {
      if (fail_) return Errorf("connection reset");
      return size_t{0};
    }
    const size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_;
  bool fail_;
  size_t pos_ = 0;
};

std::string ReadAll(ObjectReader& r) {
  std::string out;
  // Smaller than most of the test data, so the reader must keep its place between calls.
  char buf[5];
  for (;;) {
    Result<size_t> n = r.Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Directory order is unspecified, hence the sort. Names starting with a dot are listed too, so a
// forgotten ".upload-" file would be seen.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither "root" nor "attachments" exists yet, so New has to make both levels.
    Result<std::unique_ptr<LocalStore>> s = LocalStore::New(tmp_.File("root/attachments"));
    ASSERT_TRUE(s.ok()) << s.status().message();
    store_ = std::move(s).value();
  }
  Result<int64_t> Save(std::string_view key, std::string data) {
    Source src(std::move(data));
    return store_->Save(ctx_, key, src);
  }
  std::string Load(std::string_view key) {
    Result<std::unique_ptr<ObjectReader>> r = store_->Open(ctx_, key);
    EXPECT_TRUE(r.ok()) << key << ": " << r.status().message();
    // A failed open is recorded by the line above and gives "", so a test that expects "" still
    // fails.
    return r.ok() ? ReadAll(**r) : "";
  }

  // Declared before store_, so it is destroyed after it.
  testing::TempDir tmp_;
  Context ctx_ = Context::Background();
  std::unique_ptr<LocalStore> store_;
};

TEST_F(LocalStoreTest, KeysStayUnderTheRoot) {
  fs::create_directories(tmp_.File("outside"));
  fs::create_symlink(tmp_.File("outside"), store_->root_dir() + "/link");
  // The target "nowhere" is never made, which leaves this link dangling.
  fs::create_symlink(tmp_.File("nowhere"), store_->root_dir() + "/dangling");
  fs::create_directories(store_->root_dir() + "/real");
  fs::create_symlink(store_->root_dir() + "/real", store_->root_dir() + "/inner");
  struct Case {
    // A std::string rather than a C string, so the key with a NUL keeps all three of its bytes.
    std::string key;
    const char* stored_at;  // relative to the root; nullptr = refused
  } cases[] = {
      {"a/b/c.txt", "a/b/c.txt"},
      {"./x//y.bin", "x/y.bin"},
      {"inner/f", "real/f"},  // a link that stays inside is followed
      {"../secret.txt", nullptr},
      {"a/../../x", nullptr},
      {"a/../b", nullptr},
      {"/etc/passwd", nullptr},
      {std::string("a\0b", 3), nullptr},
      {"link/file", nullptr},
      {"dangling/file", nullptr},
  };
  for (const Case& c : cases) {
    Result<int64_t> n = Save(c.key, "data");
    if (c.stored_at == nullptr) {
      ASSERT_FALSE(n.ok()) << c.key;
      EXPECT_EQ(n.status().message(), "storage: key " + Quote(c.key) + " escapes the storage root");
      // Open and Delete resolve the key as Save does, so they must refuse it too.
      EXPECT_FALSE(store_->Open(ctx_, c.key).ok());
      EXPECT_FALSE(store_->Delete(ctx_, c.key).ok());
    } else {
      ASSERT_TRUE(n.ok()) << c.key << ": " << n.status().message();
      // Read by its place on disk and not through the store, so a file stored elsewhere under the
      // root would be noticed.
      std::ifstream in(store_->root_dir() + "/" + c.stored_at);
      std::stringstream got;
      got << in.rdbuf();
      EXPECT_EQ(got.str(), "data") << c.key;
    }
  }
  // Shows that the refused "link/file" was stopped before anything was written through the link.
  EXPECT_TRUE(fs::is_empty(tmp_.File("outside")));
}

TEST_F(LocalStoreTest, SaveOpenDeleteRoundTrip) {
  // An object of no bytes is still an object: it has a file, and Load opens it.
  EXPECT_EQ(*Save("k/empty", ""), 0);
  EXPECT_EQ(Load("k/empty"), "");
  // Larger than Save's 64 KiB buffer, though Source sets the pace: 66666 reads of 3 bytes and one
  // of 2.
  const std::string big(200000, 'z');
  EXPECT_EQ(*Save("k/big", big), 200000);
  Result<std::unique_ptr<ObjectReader>> r = store_->Open(ctx_, "k/big");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Size(), 200000u);
  EXPECT_EQ(ReadAll(**r), big);
  // A second save replaces the first.
  ASSERT_TRUE(Save("k/big", "second").ok());
  EXPECT_EQ(Load("k/big"), "second");
  // Owner-only file; directories 0755.
  struct stat st {};
  ASSERT_EQ(::stat((store_->root_dir() + "/k/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((store_->root_dir() + "/k").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0755u & ~[] {
        // umask can only be read by setting it, so the old value is put back at once. mkdir
        // applies it to the mode: under 077 the expected 0755 becomes 0700.
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  ASSERT_TRUE(store_->Delete(ctx_, "k/big").ok());
  EXPECT_TRUE(store_->Open(ctx_, "k/big").status().Is(kErrNotFound));
  // The list also proves that the saves left no temporary files.
  EXPECT_EQ(Entries(store_->root_dir() + "/k"), std::vector<std::string>{"empty"});
}

TEST_F(LocalStoreTest, MissingObjects) {
  // The directory "never" is missing as well; the key still resolves, because the root is the
  // deepest part that exists.
  EXPECT_TRUE(store_->Open(ctx_, "never/saved").status().Is(kErrNotFound));
  EXPECT_EQ(store_->Open(ctx_, "never/saved").status().message(), "storage: object not found");
  EXPECT_TRUE(store_->Delete(ctx_, "never/saved").ok());
  EXPECT_FALSE(Save("", "x").ok());  // the root itself holds no object
}

TEST_F(LocalStoreTest, AFailedSaveLeavesNothingBehind) {
  ASSERT_TRUE(Save("d/keep", "old").ok());
  // The 13 bytes come as 4, 4, 4 and 1, and the next read fails.
  Source failing("partial bytes", 4, /*fail_after=*/true);
  Result<int64_t> n = store_->Save(ctx_, "d/keep", failing);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().message(), "write file: connection reset");
  EXPECT_EQ(Load("d/keep"), "old");
  EXPECT_EQ(Entries(store_->root_dir() + "/d"), std::vector<std::string>{"keep"});
  // A directory where the object's directory should be.
  ASSERT_TRUE(Save("file", "x").ok());
  // "file" is a plain file, so making the object's directory meets EEXIST and then finds no
  // directory there.
  Result<int64_t> bad = Save("file/child", "y");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().message(), HasSubstr("create storage directory: "));
}

// Out of room (here the file-size limit) is kErrFull, whichever object it
// meets, and the object as it was stays.
TEST_F(LocalStoreTest, AFullDiskIsToldAndLeavesNothingBehind) {
  ASSERT_TRUE(Save("d/keep", "old").ok());
  const std::string big(256 * 1024, 'b');
  Result<int64_t> n = [&] {
    // The limit holds just inside this lambda, so the checks below run without it. In pieces of 3
    // bytes, 21845 writes reach 65535; the next can store one byte, and the attempt to write its
    // rest fails.
    testing::FileSizeLimitScope full(64 * 1024);
    return Save("d/keep", big);
  }();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.status().Is(kErrFull)) << n.status().message();
  EXPECT_EQ(n.status().message(), "write file: write: File too large");
  EXPECT_EQ(Load("d/keep"), "old");
  EXPECT_EQ(Entries(store_->root_dir() + "/d"), std::vector<std::string>{"keep"});
  // Any other failure is not mistaken for it.
  Source failing("partial bytes", 4, /*fail_after=*/true);
  // The source's own error carries no errno, so it never passes through SaveError.
  EXPECT_FALSE(store_->Save(ctx_, "d/keep", failing).status().Is(kErrFull));
}

// What saves of a dead process left (their temporary files, at any depth)
// goes at the next start; stored objects and look-alikes stay, and nothing
// is followed out of the root.
TEST_F(LocalStoreTest, SweepRemovesOnlyTemporaryFiles) {
  const std::string root = store_->root_dir();
  fs::create_directories(root + "/a/b");
  fs::create_directories(tmp_.File("outside"));
  // The first two match the pattern, one at the top and one two levels down. The others miss it by
  // having no digits, a letter after the digits, or no prefix at all.
  for (const char* f : {"/.upload-123", "/a/b/.upload-4567890123", "/a/keep.txt", "/a/.upload-",
                        "/a/.upload-12x", "/a/b/upload-1"}) {
    std::ofstream(root + f) << "bytes";
  }
  std::ofstream(tmp_.File("outside/.upload-1")) << "not ours";
  // If the sweep followed this link, it would delete the matching file outside and count three.
  fs::create_directory_symlink(tmp_.File("outside"), root + "/a/link");
  Result<int64_t> swept = store_->SweepTemporaryFiles();
  ASSERT_TRUE(swept.ok()) << swept.status().message();
  EXPECT_EQ(*swept, 2);
  std::vector<std::string> left;
  // This iterator does not enter linked directories either, so the file outside is not listed here
  // and gets its own check at the end.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) left.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a/.upload-", "a/.upload-12x", "a/b/upload-1",
                                            "a/keep.txt"}));
  EXPECT_TRUE(fs::exists(tmp_.File("outside/.upload-1")));
}

TEST(LocalStoreNew, RelativeRootsBecomeAbsoluteAndUncreatableRootsFail) {
  testing::TempDir tmp;
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion can end the test.
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  Result<std::unique_ptr<LocalStore>> s = LocalStore::New("./data/attachments");
  fs::current_path(old);
  ASSERT_TRUE(s.ok());
  // The system reports the working directory with links resolved, so the expected path needs
  // canonical in case the temporary directory is reached through a link.
  EXPECT_EQ((*s)->root_dir(), fs::canonical(tmp.path()).string() + "/data/attachments");
  std::ofstream(tmp.File("plain")) << "x";
  // "plain" is a file, so MakeDirs stops there and never gets to "sub".
  Result<std::unique_ptr<LocalStore>> bad = LocalStore::New(tmp.File("plain/sub"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().message(), ::testing::StartsWith("create storage root: "));
}

}  // namespace
}  // namespace oxvane::storage
