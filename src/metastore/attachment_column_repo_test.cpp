/*
 * Checks that creating an attachment column stores both rows on success and neither on failure.
 * The fixture builds a column and a matching definition, and the test provokes the failure by
 * using one definition ID twice.
 */
#include "metastore/attachment_column_repo.h"

#include <gtest/gtest.h>

#include "lib/base/random.h"
#include "lib/base/time.h"
#include "testing/meta_db.h"

namespace oxvane::metastore {
namespace {

class AttachmentColumnRepoTest : public MigratedDbTest {
 protected:
  // Each call makes a fresh ID, so two columns from this helper differ in ID as well as in name.
  MetaColumn Column(std::string name) {
    MetaColumn c;
    c.id = NewUUID();
    c.meta_table_id = "t1";
    c.column_name = std::move(name);
    c.db_data_type = "virtual";
    c.ui_type = schema::UIType::kText;
    c.is_nullable = true;
    c.field_kind = metastore::FieldKind::kAttachment;
    return c;
  }
  // The default ID is evaluated anew on each call; passing one explicitly lets a test force a
  // collision. meta_column_id is taken from the given column, so the pair belongs together.
  AttachmentDef Def(const MetaColumn& c, std::string id = NewUUID()) {
    return AttachmentDef{.id = std::move(id),
                         .meta_column_id = c.id,
                         .column_name = c.column_name,
                         .max_file_size_bytes = 1234,
                         .allowed_mime_types = {"image/png", "text/plain"},
                         .storage_backend = "local",
                         .created_at = NowText()};
  }
};

TEST_F(AttachmentColumnRepoTest, ColumnAndDefinitionTogetherOrNotAtAll) {
  AttachmentColumnRepo repo(db_);
  MetaRepo meta(db_);
  AttachmentDefRepo defs(db_);
  MetaColumn first = Column("files");
  AttachmentDef def = Def(first, "def-1");
  OX_ASSERT_OK(repo.Create(ctx_, first, def));
  auto stored = Must(defs.FindByColumnID(ctx_, first.id));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->column_name, "files");
  EXPECT_EQ(stored->allowed_mime_types, (std::vector<std::string>{"image/png", "text/plain"}));
  EXPECT_TRUE(Must(meta.GetColumn(ctx_, first.id)).has_value());

  // The definition's insert fails (its ID is taken): the column goes too.
  MetaColumn second = Column("more");
  // The column insert succeeds first, so its later absence shows a rollback and not a refused
  // insert.
  Status st = repo.Create(ctx_, second, Def(second, "def-1"));
  ASSERT_FALSE(st.ok());
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // database's own wording open.
  EXPECT_EQ(st.message().rfind("insert attachment def: ", 0), 0u) << st.message();
  EXPECT_FALSE(Must(meta.GetColumn(ctx_, second.id)).has_value());
}

}  // namespace
}  // namespace oxvane::metastore
