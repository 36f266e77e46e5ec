/*
 * Exercises the attachment file and folder repositories against a migrated metadata database,
 * checking both what the calls return and which rows they leave behind. The fixture first inserts
 * a small catalogue with raw SQL, then both repositories and the raw helpers work on the same
 * database. Tests can therefore plant rows that point at missing files or columns, and read the
 * tables directly after a call. Many times are the bare text "t"; where they are equal, the
 * library order falls back to the file ID.
 */
#include "metastore/attachment_file_repo.h"
#include "metastore/attachment_folder_repo.h"
#include "metastore/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/meta_db.h"

namespace oxvane::metastore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The ID is copied rather than moved because the stored key is built from it later in the same
// list: "f1" gives "key/f1".
File MakeFile(std::string id, std::string name, std::string mime, std::string created) {
  return File{id,   std::move(name), "key/" + id,       std::move(mime),
              1234, std::nullopt,    std::move(created)};
}

// Joins file ID and record key, as in "f1@k39999", so that one comparison checks the order, the
// file and the cell it was read through.
std::vector<std::string> Ids(const std::vector<AttachmentFile>& files) {
  std::vector<std::string> out;
  for (const AttachmentFile& f : files) out.push_back(f.id + "@" + f.record_pk);
  return out;
}

// Catalogue: data source ds1 with table "orders" (column c-orders) and table
// "secret" (column c-secret).
class FileRepoTest : public MigratedDbTest {
 protected:
  // The base set-up has to come first, since the lines after it use db_ and run SQL. Until the two
  // assignments here, the repositories hold a null database.
  void SetUp() override {
    MigratedDbTest::SetUp();
    files_ = AttachmentFileRepo(db_);
    folders_ = AttachmentFolderRepo(db_);
    Exec(
        "INSERT INTO data_sources (id, name, db_type, created_at, updated_at) "
        "VALUES ('ds1', 'Sales', 'sqlite', 't', 't')");
    // The IDs derive from the table name: "orders" gives table "t-orders" and column "c-orders".
    // Both columns are named "files", so the tests tell places apart by table name or column ID.
    for (const char* t : {"orders", "secret"}) {
      std::string table = t;
      Exec(
          "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, created_at) "
          "VALUES (?, 'ds1', 'main', ?, 't')",
          {"t-" + table, table});
      Exec(
          "INSERT INTO meta_columns (id, meta_table_id, column_name, db_data_type, "
          "ordinal_position, field_kind) VALUES (?, ?, 'files', 'TEXT', 1, 'attachment')",
          {"c-" + table, "t-" + table});
    }
  }
  // A link with a chosen time, bypassing Link's clock.
  void AddLink(const std::string& column, const std::string& pk, const std::string& file,
               const std::string& created) {
    // The link ID is the three keys run together, as in "c-orders1f1", so adding the same link
    // twice would repeat the ID. Neither the column nor the file has to exist, which the tests
    // with "ghost" and "c-vanished" depend on.
    Exec(
        "INSERT INTO attachment_links (id, meta_column_id, record_pk, file_id, created_at) "
        "VALUES (?, ?, ?, ?, ?)",
        {column + pk + file, column, pk, file, created});
  }
  std::vector<AttachmentFileView> Library(const AttachmentFileFilter& f, int64_t limit = 50,
                                          int64_t offset = 0) {
    return Must(files_.ListAll(ctx_, f, limit, offset));
  }
  // Also holds each listing against CountAll. The two agree only while the filter matches at most
  // 50 files, because Library stops at its default limit and CountAll ignores paging.
  std::vector<std::string> LibraryIds(const AttachmentFileFilter& f) {
    std::vector<std::string> out;
    for (const AttachmentFileView& v : Library(f)) out.push_back(v.id);
    EXPECT_EQ(Must(files_.CountAll(ctx_, f)), static_cast<int64_t>(out.size()));
    return out;
  }

  // The file repository has no default constructor, so it starts on a null pointer and is replaced
  // in SetUp.
  AttachmentFileRepo files_{nullptr};
  AttachmentFolderRepo folders_{nullptr};
};

TEST_F(FileRepoTest, LinksAreUniquePerCellAndUnlinkKeepsTheFile) {
  OX_ASSERT_OK(files_.Create(ctx_, AttachmentFile{"f1", "c-orders", "1", "a.png", "k1", "image/png",
                                                  10, "k1.thumb", "2024-01-01T00:00:00Z"}));
  // Get reads the file without a cell, so the column is empty here even though Create has just
  // made a link.
  std::optional<AttachmentFile> got = Must(files_.Get(ctx_, "f1"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->meta_column_id, "");
  EXPECT_EQ(got->thumbnail_stored_key, "k1.thumb");
  EXPECT_EQ(got->created_at, "2024-01-01T00:00:00Z");
  EXPECT_TRUE(Must(files_.GetLink(ctx_, "c-orders", "1", "f1")));
  EXPECT_FALSE(Must(files_.GetLink(ctx_, "c-orders", "2", "f1")));

  // The two refusals must stay distinguishable: a repeated link to the same cell, and a file that
  // does not exist. The link count after them shows that neither call left a row.
  Result<AttachmentFile> again = files_.Link(ctx_, "c-orders", "1", "f1");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.status().Is(kErrFileAlreadyAttached));
  EXPECT_EQ(again.status().message(), "file is already attached to this cell");
  EXPECT_TRUE(files_.Link(ctx_, "c-orders", "1", "ghost").status().Is(kErrAttachmentFileNotFound));
  EXPECT_EQ(Count("attachment_links"), 1);

  AttachmentFile linked = Must(files_.Link(ctx_, "c-secret", "9", "f1"));
  EXPECT_EQ(linked.meta_column_id, "c-secret");
  EXPECT_EQ(linked.record_pk, "9");
  EXPECT_EQ(linked.original_filename, "a.png");
  // Link takes the time from the clock, so only the length can be checked: 10 for the date, 1 for
  // "T", 8 for the time and 1 for "Z" make 20.
  EXPECT_EQ(linked.created_at.size(), 20u);  // YYYY-MM-DDTHH:MM:SSZ
  // A second cell of the same column makes ListForColumn return the one file twice, once per link.
  // That listing has no set order, hence the unordered match.
  OX_ASSERT_OK(files_.Link(ctx_, "c-orders", "2", "f1").status());
  EXPECT_THAT(Ids(Must(files_.ListForColumn(ctx_, "c-orders"))),
              ::testing::UnorderedElementsAre("f1@1", "f1@2"));

  OX_ASSERT_OK(files_.Unlink(ctx_, "c-orders", "1", "f1"));
  OX_ASSERT_OK(files_.Unlink(ctx_, "c-orders", "2", "f1"));
  OX_ASSERT_OK(files_.Unlink(ctx_, "c-secret", "9", "f1"));
  EXPECT_TRUE(files_.Unlink(ctx_, "c-secret", "9", "f1").Is(kErrAttachmentFileNotFound));
  EXPECT_TRUE(Must(files_.Get(ctx_, "f1")));  // unlinked, still in the library
}

TEST_F(FileRepoTest, FailedWritesLeaveNothingBehind) {
  OX_ASSERT_OK(files_.CreateUnlinked(ctx_, MakeFile("f1", "a.txt", "text/plain", "t")));
  EXPECT_TRUE(sql::IsNull(QueryValue("SELECT folder_id FROM files")));
  // The file row exists already: Create fails and adds no link either.
  Status dup = files_.Create(
      ctx_, AttachmentFile{"f1", "c-orders", "1", "b", "k", "m", 1, std::nullopt, "t"});
  // The prefix shows that inserting the file row is the step that failed.
  EXPECT_THAT(dup.message(), ::testing::StartsWith("insert file: "));
  EXPECT_EQ(Count("attachment_links"), 0);

  // Deleting a file that does not exist rolls back the link deletions too.
  AddLink("c-orders", "1", "ghost", "t");
  EXPECT_TRUE(files_.Delete(ctx_, "ghost").Is(kErrAttachmentFileNotFound));
  EXPECT_EQ(Count("attachment_links"), 1);

  AddLink("c-orders", "1", "f1", "t");
  AddLink("c-secret", "2", "f1", "t");
  OX_ASSERT_OK(files_.Delete(ctx_, "f1"));
  EXPECT_FALSE(Must(files_.Get(ctx_, "f1")));
  // Counts only the links of "f1", because the link planted for "ghost" is still in the table.
  EXPECT_EQ(sql::AsInt(QueryValue("SELECT COUNT(*) FROM attachment_links WHERE file_id = 'f1'")),
            0);
}

TEST_F(FileRepoTest, ListForCellsTakesAnyNumberOfKeysInLinkOrder) {
  // No keys give an empty list, not an error.
  EXPECT_THAT(Must(files_.ListForCells(ctx_, "c-orders", {})), IsEmpty());
  for (const char* id : {"f1", "f2", "f3"}) {
    OX_ASSERT_OK(files_.CreateUnlinked(ctx_, MakeFile(id, id, "image/png", "t")));
  }
  // Spread over the key list so that the oldest link sits in the last chunk.
  AddLink("c-orders", "k39999", "f1", "2024-01-01T00:00:00Z");
  // Link times run against key order: k39999 is oldest and k5 newest. Chunks merely appended in
  // key order would give f3, f2, f1, so the expected f1, f2, f3 needs an ordering across chunks.
  AddLink("c-orders", "k20000", "f2", "2024-01-02T00:00:00Z");
  AddLink("c-orders", "k5", "f3", "2024-01-03T00:00:00Z");
  AddLink("c-secret", "k5", "f1", "2024-01-01T00:00:00Z");  // other column
  std::vector<std::string> keys;
  // Keys run from k0 to k39999, which puts the linked ones near the start, in the middle and at
  // the very end.
  for (int i = 0; i < 40000; ++i) keys.push_back("k" + std::to_string(i));
  keys.push_back("k5");  // a repeated key yields its files once

  Result<std::vector<AttachmentFile>> got = files_.ListForCells(ctx_, "c-orders", keys);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_THAT(Ids(*got), ElementsAre("f1@k39999", "f2@k20000", "f3@k5"));
  EXPECT_THAT(Ids(Must(files_.ListForCell(ctx_, "c-orders", "k5"))), ElementsAre("f3@k5"));
}

TEST_F(FileRepoTest, LibraryHidesDeniedPlacesAndKeepsPrimaryLocationVisible) {
  // The four files cover a link in each table, a link in the denied table only, no link, and a
  // link whose column is not in the catalogue.
  for (const char* id : {"both", "only-secret", "unlinked", "dangling"}) {
    OX_ASSERT_OK(files_.CreateUnlinked(ctx_, MakeFile(id, id, "image/png", "t")));
  }
  AddLink("c-secret", "1", "both", "2024-01-01T00:00:00Z");  // oldest link is in "secret"
  AddLink("c-orders", "7", "both", "2024-01-02T00:00:00Z");
  AddLink("c-secret", "2", "only-secret", "2024-01-01T00:00:00Z");
  AddLink("c-vanished", "3", "dangling", "2024-01-01T00:00:00Z");

  AttachmentFileFilter denied;
  // With a denied table, an unlinked file stays listed, and so does one with a link in another
  // catalogued table. "only-secret" drops out, and so does "dangling", whose link leads to no
  // known table.
  denied.denied_table_ids = {"t-secret"};
  // Same upload time everywhere: ID descending.
  EXPECT_THAT(LibraryIds(denied), ElementsAre("unlinked", "both"));
  std::vector<AttachmentFileView> page = Library(denied);
  const AttachmentFileView& both = page[1];
  ASSERT_EQ(both.locations.size(), 1u);
  EXPECT_EQ(both.locations[0].table_name, "orders");
  EXPECT_EQ(both.table_name, "orders");
  // The link to record 1 is a day older but lies in the denied table, so the primary location
  // moves on to record 7.
  EXPECT_EQ(both.record_pk, "7");
  EXPECT_EQ(both.data_source_name, "Sales");
  EXPECT_EQ(both.created_at, "t");  // upload time, not link time
  EXPECT_THAT(page[0].locations, IsEmpty());

  // Without a denied list the dangling link's file shows, without places.
  EXPECT_THAT(LibraryIds({}), ElementsAre("unlinked", "only-secret", "dangling", "both"));
  // The listing just checked contains "dangling", so the condition in this loop is met.
  for (const AttachmentFileView& v : Library({})) {
    if (v.id == "dangling") {
      EXPECT_THAT(v.locations, IsEmpty());
      EXPECT_EQ(v.meta_column_id, "");
    }
  }

  // Selected through "orders", primary location still the oldest link.
  AttachmentFileFilter by_table;
  // The table filter chooses files but does not trim their places: "both" matches through "orders"
  // and still reports its "secret" location.
  by_table.meta_table_id = "t-orders";
  std::vector<AttachmentFileView> orders = Library(by_table);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].table_name, "secret");
  EXPECT_EQ(orders[0].locations.size(), 2u);

  // When the same table is both asked for and denied, the denial wins and the result is empty.
  AttachmentFileFilter contradiction = denied;
  contradiction.meta_table_id = "t-secret";
  EXPECT_THAT(LibraryIds(contradiction), IsEmpty());

  EXPECT_THAT(Must(files_.LocationsForFile(ctx_, "both")), ::testing::SizeIs(2));
  EXPECT_THAT(Must(files_.LocationsForFile(ctx_, "unlinked")), IsEmpty());
}

TEST_F(FileRepoTest, LibraryFiltersAndPages) {
  OX_ASSERT_OK(files_.CreateUnlinked(
      ctx_, MakeFile("f1", "Invoice_2024.PDF", "application/pdf", "2024-01-01T00:00:00Z")));
  // This name has an "X" where f1 has "_". If "_" acted as a wildcard, the search for
  // "INVOICE_2024" would find both files.
  OX_ASSERT_OK(files_.CreateUnlinked(
      ctx_, MakeFile("f2", "invoiceX2024.pdf", "application/pdf", "2024-01-02T00:00:00Z")));
  OX_ASSERT_OK(files_.CreateUnlinked(
      ctx_, MakeFile("f3", "photo.png", "image/png", "2024-01-03T00:00:00Z")));
  OX_ASSERT_OK(folders_.Create(ctx_, AttachmentFolder{"d1", "Docs", std::nullopt, "t"}));
  OX_ASSERT_OK(files_.AssignFolder(ctx_, "f1", "d1"));
  // Only f3 gets a link, so the data source filter can return nothing else; f1 and f2 have no
  // place to match.
  AddLink("c-orders", "1", "f3", "t");

  // Starts from an empty filter, which sets no condition, so each case below tests just the field
  // it changes.
  auto with = [](auto set) {
    AttachmentFileFilter f;
    set(f);
    return f;
  };
  // The wanted IDs are compared in order, newest upload first. In the folder cases an empty
  // folder_id is a set value meaning the top level, which leaves out f1; leaving it absent would
  // list f1 too.
  struct Case {
    std::string name;
    AttachmentFileFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"all, newest first", {}, {"f3", "f2", "f1"}},
      // "_" and "%" in the search text are themselves, not wildcards.
      {"name ignores case, _ is literal",
       with([](auto& f) { f.filename = "INVOICE_2024"; }),
       {"f1"}},
      {"a lone _ matches only names with one", with([](auto& f) { f.filename = "_"; }), {"f1"}},
      {"% matches only names with one", with([](auto& f) { f.filename = "%"; }), {}},
      {"a backslash is literal too", with([](auto& f) { f.filename = "\\"; }), {}},
      {"mime exact", with([](auto& f) { f.mime_type = "image/png"; }), {"f3"}},
      {"top level only", with([](auto& f) { f.folder_id = ""; }), {"f3", "f2"}},
      {"one folder", with([](auto& f) { f.folder_id = "d1"; }), {"f1"}},
      {"by data source", with([](auto& f) { f.data_source_id = "ds1"; }), {"f3"}},
      {"by column", with([](auto& f) { f.meta_column_id = "c-secret"; }), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(LibraryIds(c.filter), c.want) << c.name;

  // The full order is f3, f2, f1, so skipping one and taking one gives f2.
  std::vector<AttachmentFileView> second = Library({}, 1, 1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, "f2");

  OX_ASSERT_OK(files_.AssignFolder(ctx_, "f1", "d1"));  // same folder again: fine
  OX_ASSERT_OK(files_.AssignFolder(ctx_, "f1", std::nullopt));
  EXPECT_TRUE(sql::IsNull(QueryValue("SELECT folder_id FROM files WHERE id = 'f1'")));
  EXPECT_TRUE(files_.AssignFolder(ctx_, "ghost", "d1").Is(kErrAttachmentFileNotFound));
}

TEST_F(FileRepoTest, DistinctMimeTypesRespectDeniedTables) {
  std::vector<std::string> none = Must(files_.ListDistinctMimeTypes(ctx_, {}));
  EXPECT_THAT(none, IsEmpty());
  OX_ASSERT_OK(files_.CreateUnlinked(ctx_, MakeFile("f1", "a", "text/plain", "t")));
  OX_ASSERT_OK(files_.CreateUnlinked(ctx_, MakeFile("f2", "b", "image/png", "t")));
  OX_ASSERT_OK(files_.CreateUnlinked(ctx_, MakeFile("f3", "c", "image/png", "t")));
  OX_ASSERT_OK(files_.CreateUnlinked(ctx_, MakeFile("f4", "d", "application/zip", "t")));
  // Both f4 and f2 are linked only in "secret". Denying it removes application/zip, while
  // image/png survives through the unlinked f3.
  AddLink("c-secret", "1", "f4", "t");
  AddLink("c-secret", "1", "f2", "t");
  EXPECT_THAT(Must(files_.ListDistinctMimeTypes(ctx_, {})),
              ElementsAre("application/zip", "image/png", "text/plain"));
  EXPECT_THAT(Must(files_.ListDistinctMimeTypes(ctx_, {"t-secret"})),
              ElementsAre("image/png", "text/plain"));
}

TEST_F(FileRepoTest, FoldersAreDeletedOnlyWhenEmpty) {
  OX_ASSERT_OK(folders_.Create(ctx_, AttachmentFolder{"top", "apple", std::nullopt, "t"}));
  OX_ASSERT_OK(folders_.Create(ctx_, AttachmentFolder{"zed", "Zebra", std::nullopt, "t"}));
  OX_ASSERT_OK(folders_.Create(ctx_, AttachmentFolder{"sub", "apple", "top", "t"}));
  OX_ASSERT_OK(folders_.Create(ctx_, AttachmentFolder{"twin", "pear", "top", "t"}));
  // Names are unique under one parent, the top level included.
  EXPECT_TRUE(
      IsUniqueViolation(folders_.Create(ctx_, AttachmentFolder{"twin2", "apple", "top", "t"})));
  // The top level needs its own case: a plain SQL unique index treats NULL parents as distinct and
  // would let a second "Zebra" in.
  EXPECT_TRUE(IsUniqueViolation(
      folders_.Create(ctx_, AttachmentFolder{"twin3", "Zebra", std::nullopt, "t"})));
  // Renaming obeys the same rule: "twin" lies under "top", where "sub" already has the name
  // "apple".
  EXPECT_TRUE(IsUniqueViolation(folders_.Rename(ctx_, "twin", "apple")));

  std::vector<std::string> names;
  for (const AttachmentFolder& f : Must(folders_.ListAll(ctx_))) names.push_back(f.name);
  // Sorted by name across all levels, with case significant: "Zebra" comes before "apple" because
  // capitals sort first.
  EXPECT_THAT(names, ElementsAre("Zebra", "apple", "apple", "pear"));

  // An absent parent means the top level, not any level, so the two folders named "apple" can be
  // told apart.
  std::optional<AttachmentFolder> top = Must(folders_.FindByNameAndParent(ctx_, "apple", {}));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->id, "top");
  EXPECT_FALSE(top->parent_folder_id);
  std::optional<AttachmentFolder> child = Must(folders_.FindByNameAndParent(ctx_, "apple", "top"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parent_folder_id, "top");
  EXPECT_FALSE(Must(folders_.FindByNameAndParent(ctx_, "APPLE", {})));

  // "top" holds only subfolders and "sub" below holds only a file; either is enough to refuse the
  // deletion.
  Status not_empty = folders_.Delete(ctx_, "top");
  EXPECT_TRUE(not_empty.Is(kErrAttachmentFolderNotEmpty));
  EXPECT_EQ(not_empty.message(), "attachment folder is not empty");
  OX_ASSERT_OK(files_.CreateUnlinked(ctx_, MakeFile("f1", "a", "text/plain", "t")));
  OX_ASSERT_OK(files_.AssignFolder(ctx_, "f1", "sub"));
  EXPECT_TRUE(folders_.Delete(ctx_, "sub").Is(kErrAttachmentFolderNotEmpty));
  OX_EXPECT_OK(folders_.Delete(ctx_, "twin"));
  EXPECT_TRUE(folders_.Delete(ctx_, "twin").Is(kErrAttachmentFolderNotFound));

  OX_EXPECT_OK(folders_.Rename(ctx_, "zed", "Zoo"));
  EXPECT_EQ(Must(folders_.Get(ctx_, "zed"))->name, "Zoo");
  EXPECT_TRUE(folders_.Rename(ctx_, "ghost", "x").Is(kErrAttachmentFolderNotFound));
}

}  // namespace
}  // namespace oxvane::metastore
