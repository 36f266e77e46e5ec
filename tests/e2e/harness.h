#pragma once

// A fixture for one run of the server binary: a fresh working directory, a
// clean environment with a free PORT, and helpers to look into the metadata
// database and the env file afterwards.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "testing/temp_dir.h"

namespace oxvane::e2e {

inline const std::string kUsage =
    "Usage of oxvane:\n  -enable-admin\n    \tswitch the admin UI back on (undo headless mode "
    "set via Settings) and exit\n";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = FreePort(); }

  // The environment of the next run: PORT, HOME and PATH, the sanitizer
  // settings of the test run, and what the test set.
  std::vector<std::string> Environment() const {
    std::map<std::string, std::string> env{
        {"PORT", std::to_string(port_)}, {"HOME", dir_.path()}, {"PATH", "/usr/bin:/bin"}};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
      if (const char* v = std::getenv(pass)) env[pass] = v;
    }
    for (const auto& [k, v] : env_) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) {
      if (!unset_.count(k)) out.push_back(k + "=" + v);
    }
    return out;
  }
  ProcessOptions Options(std::vector<std::string> args = {}) const {
    return ProcessOptions{OXVANE_BINARY, std::move(args), Environment(), dir_.path()};
  }
  void SetEnv(const std::string& k, const std::string& v) { env_[k] = v; }
  void UnsetEnv(const std::string& k) { unset_.insert(k); }

  RunResult RunToExit(std::vector<std::string> args = {}) {
    return RunProcess(Options(std::move(args)));
  }

  // Starts the server and waits for the port to accept connections.
  std::unique_ptr<Process> StartServer() {
    auto p = std::make_unique<Process>(Options());
    bool ready = p->WaitForOutput(" ready -- open ", milliseconds(15000));
    EXPECT_TRUE(ready) << p->output();
    EXPECT_TRUE(ready && WaitForPort(port_, milliseconds(15000))) << p->output();
    return p;
  }

  std::string Path(const std::string& rel) const { return dir_.File(rel); }
  std::string ReadFile(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteFile(const std::string& rel, const std::string& content) const {
    std::ofstream(Path(rel), std::ios::binary) << content;
  }
  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::stat(Path(rel).c_str(), &st) == 0;
  }
  unsigned Mode(const std::string& rel) const {
    struct stat st;
    if (::stat(Path(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  // Runs `sql` on the metadata database at its default place and returns the
  // rows, each as its columns' text joined with "|".
  std::vector<std::string> Query(const std::string& sql,
                                 const std::string& db = "data/oxvane.db") const {
    sqlite3* h = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(Path(db).c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << db << ": " << sqlite3_errmsg(h);
      sqlite3_close(h);
      return rows;
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
    } else {
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          if (i > 0) row += "|";
          const unsigned char* t = sqlite3_column_text(st, i);
          row += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        rows.push_back(row);
      }
      if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return rows;
  }

  testing::TempDir dir_;
  int port_ = 0;

 private:
  std::map<std::string, std::string> env_;
  std::set<std::string> unset_;
};

}  // namespace oxvane::e2e
