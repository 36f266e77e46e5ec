/*
 * Writes the parsed handbook into a new SQLite file. BuildDatabase removes the old file, indexes
 * the tree by page id, and drives a Writer through a fixed order: open, file format, one
 * transaction with a table per language, VACUUM, close. Writer owns the connection and turns
 * SQLite result codes into errors that start with the path. Titles and texts come from the
 * language's pages, parents and positions from the shared tree.
 */
#include "handbook/build_db.h"

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>

namespace oxvane::handbook {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Doubles embedded quotes, as SQL wants for identifiers: a"b becomes "a""b". Table names cannot be
// bound as parameters, so they go into the SQL text this way.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) {}

  Status Open() {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually hands out a handle even when opening fails. Owning it before the check lets
    // Check read its message and the deleter close it.
    db_.reset(raw);
    return Check(rc);
  }

  Status Exec(const std::string& sql) {
    return Check(sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr));
  }

  Status InsertPages(const LanguagePages& lang, const std::map<int64_t, const TreeEntry*>& tree) {
    const std::string sql = "INSERT INTO " + QuoteIdent(lang.language.table) +
                            " (id, title, document, parent_id, sort_order) VALUES (?, ?, ?, ?, ?)";
    sqlite3_stmt* raw = nullptr;
    OX_RETURN_IF_ERROR(Check(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr)));
    StmtPtr stmt(raw);
    for (const Page& page : lang.pages) {
      // at() throws for a page id that the tree lacks; ReadSources takes its page ids from the
      // tree.
      const TreeEntry& entry = *tree.at(page.id);
      // A statement that has been stepped must be reset before it takes new values; on the first
      // round this changes nothing.
      sqlite3_reset(stmt.get());
      sqlite3_bind_int64(stmt.get(), 1, page.id);
      // SQLITE_STATIC makes SQLite use the bytes without a copy, which holds because lang.pages
      // outlives the step.
      sqlite3_bind_text(stmt.get(), 2, page.title.data(), static_cast<int>(page.title.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(stmt.get(), 3, page.document.data(), static_cast<int>(page.document.size()),
                        SQLITE_STATIC);
      if (entry.parent_id) {
        sqlite3_bind_int64(stmt.get(), 4, *entry.parent_id);
      } else {
        sqlite3_bind_null(stmt.get(), 4);
      }
      sqlite3_bind_double(stmt.get(), 5, static_cast<double>(entry.position));
      int rc = sqlite3_step(stmt.get());
      if (rc != SQLITE_DONE) return Check(rc);
    }
    return Status();
  }

  Status Close() {
    // Released first so that the deleter does not close the handle again. The message comes from
    // the code alone, as the handle is gone.
    int rc = sqlite3_close(db_.release());
    return rc == SQLITE_OK ? Status() : Errorf("{}: close: {}", path_, sqlite3_errstr(rc));
  }

 private:
  Status Check(int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return Status();
    const char* msg = db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc);
    return Errorf("{}: {}", path_, msg);
  }

  std::string path_;
  DbPtr db_;
};

}  // namespace

Status BuildDatabase(const Sources& sources, const std::string& out_path) {
  std::error_code ec;
  // A file that does not exist is no error here; ec is set only when removing fails.
  std::filesystem::remove(out_path, ec);
  if (ec) return Errorf("{}: remove the old file: {}", out_path, ec.message());
  std::map<int64_t, const TreeEntry*> tree;
  for (const TreeEntry& e : sources.tree) tree[e.id] = &e;

  Writer w(out_path);
  OX_RETURN_IF_ERROR(w.Open());
  // Both settle the file format before anything is written.
  OX_RETURN_IF_ERROR(w.Exec("PRAGMA page_size = 4096"));
  OX_RETURN_IF_ERROR(w.Exec("PRAGMA journal_mode = DELETE"));
  // After an early return the Writer's destructor closes the connection, and SQLite rolls the open
  // transaction back. VACUUM cannot run inside a transaction, so it has to follow the COMMIT.
  OX_RETURN_IF_ERROR(w.Exec("BEGIN"));
  for (const LanguagePages& lang : sources.languages) {
    const std::string table = QuoteIdent(lang.language.table);
    OX_RETURN_IF_ERROR(w.Exec("CREATE TABLE " + table +
                              " (id INTEGER PRIMARY KEY, title VARCHAR(255) NOT NULL, "
                              "document TEXT NOT NULL, parent_id INTEGER REFERENCES " +
                              table + "(id), sort_order REAL NOT NULL)"));
    OX_RETURN_IF_ERROR(w.InsertPages(lang, tree));
  }
  OX_RETURN_IF_ERROR(w.Exec("COMMIT"));
  // Packs the pages tightly, so the embedded file carries no free pages.
  OX_RETURN_IF_ERROR(w.Exec("VACUUM"));
  return w.Close();
}

}  // namespace oxvane::handbook
