#include "metastore/field_kind.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metastore/meta_repo.h"
#include "schema/ui_type.h"
#include "testing/catalog_fixture.h"

namespace oxvane::metastore {
namespace {

// A column's kind and UI type are parsed where its row is read. A text that
// names no kind (letter case counts) is no kind and no real column; one that
// names no built-in UI type is kOther. Either keeps the stored text, so that
// the column is shown as stored and written back unchanged.
class StoredColumnTextsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    if (HasFatalFailure()) return;
    table_ = AddTable("ds", "main", "items");
  }

  // A column row written as stored texts, past every repository.
  std::string InsertRaw(std::string_view field_kind, std::string_view ui_type) {
    std::string id = NewUUID();
    Exec(
        "INSERT INTO meta_columns (id, meta_table_id, column_name, db_data_type, "
        "ordinal_position, ui_type, field_kind) VALUES (?, ?, ?, 'TEXT', 1, ?, ?)",
        {sql::Text(id), sql::Text(table_), sql::Text("c_" + id), sql::Text(ui_type),
         sql::Text(field_kind)});
    return id;
  }

  MetaColumn Read(std::string_view id) {
    std::optional<MetaColumn> c = Must(repo_.GetColumn(ctx_, id));
    EXPECT_TRUE(c) << id;
    return c ? *c : MetaColumn{};
  }

  std::string StoredText(std::string_view column, std::string_view id) {
    return Text("SELECT " + std::string(column) + " FROM meta_columns WHERE id = ?",
                {sql::Text(id)});
  }

  std::string table_;
};

TEST_F(StoredColumnTextsTest, KindTextsParseOnReadAndDecideRealColumns) {
  struct Case {
    std::string_view text;
    std::optional<FieldKind> want;
    bool real;
  };
  for (const Case& c : std::vector<Case>{{"physical", FieldKind::kPhysical, true},
                                         {"auto_number", FieldKind::kAutoNumber, true},
                                         {"formula", FieldKind::kFormula, false},
                                         {"lookup", FieldKind::kLookup, false},
                                         {"rollup", FieldKind::kRollup, false},
                                         {"links", FieldKind::kLinks, false},
                                         {"child_records", FieldKind::kChildRecords, false},
                                         {"attachment", FieldKind::kAttachment, false},
                                         // Texts that name no kind: computed, never real.
                                         {"Physical", std::nullopt, false},
                                         {"AUTO_NUMBER", std::nullopt, false},
                                         {"link", std::nullopt, false},
                                         {"fk", std::nullopt, false},
                                         {"", std::nullopt, false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFieldKind(c.text), c.want);
    if (c.want) {
      EXPECT_EQ(ToString(*c.want), c.text);
    }

    const MetaColumn got = Read(InsertRaw(c.text, "text"));
    EXPECT_EQ(got.field_kind.value(), c.want);
    EXPECT_EQ(got.field_kind.text(), c.text);
    EXPECT_EQ(got.IsRealColumn(), c.real);
  }
}

TEST_F(StoredColumnTextsTest, UITypeTextsParseOnReadAndWriteBackUnchanged) {
  struct Case {
    std::string_view text;
    schema::UIType want;
  };
  for (const Case& c : std::vector<Case>{{"number", schema::UIType::kNumber},
                                         {"long_text", schema::UIType::kLongText},
                                         {"auto_number", schema::UIType::kAutoNumber},
                                         // A plug-in's type, the type of child-record
                                         // columns, and texts that only look built in.
                                         {"rating", schema::UIType::kOther},
                                         {"child_records", schema::UIType::kOther},
                                         {"Number", schema::UIType::kOther},
                                         {"text ", schema::UIType::kOther},
                                         {"", schema::UIType::kOther}}) {
    SCOPED_TRACE(c.text);
    const std::string id = InsertRaw("formula", c.text);
    const MetaColumn got = Read(id);
    EXPECT_EQ(got.ui_type.type(), c.want);
    EXPECT_EQ(got.ui_type.text(), c.text);
    EXPECT_EQ(got.ui_type, schema::ColumnUIType::FromText(c.text));

    // Written back by each writer: the setter and the insert of a new column.
    OX_ASSERT_OK(repo_.SetColumnUIType(ctx_, id, got.ui_type));
    EXPECT_EQ(StoredText("ui_type", id), c.text);
    MetaColumn copy = got;
    copy.id = NewUUID();
    copy.column_name = "copy_" + copy.id;
    AddColumn(copy);
    EXPECT_EQ(StoredText("ui_type", copy.id), c.text);
    EXPECT_EQ(StoredText("field_kind", copy.id), "formula");
    EXPECT_EQ(Read(copy.id).ui_type, got.ui_type);
  }
}

// A synchronisation keeps a real column's hand-picked UI type while its native
// type is unchanged, a plug-in's type among them, and writes it back as stored.
TEST_F(StoredColumnTextsTest, SyncKeepsAPlugInUITypeOfARealColumn) {
  const std::string id = InsertRaw("physical", "rating");
  std::vector<MetaTable> tables = {MetaTable{.id = NewUUID(),
                                             .data_source_id = "ds",
                                             .schema_name = "main",
                                             .table_name = "items",
                                             .pk_origin = std::string(kPKOriginExisting),
                                             .last_synced_at = std::nullopt,
                                             .created_at = "2026-01-01T00:00:00Z",
                                             .public_read = false}};
  MetaColumn fresh;
  fresh.id = NewUUID();
  fresh.meta_table_id = tables[0].id;
  fresh.column_name = "c_" + id;
  fresh.db_data_type = "TEXT";
  fresh.ui_type = schema::UIType::kText;
  fresh.ordinal_position = 1;
  fresh.field_kind = FieldKind::kPhysical;
  std::vector<MetaColumn> columns = {fresh};
  std::vector<MetaIndex> indexes;
  OX_ASSERT_OK(repo_.ReplaceSyncResult(ctx_, "ds", tables, columns, indexes));
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].id, id);
  EXPECT_EQ(columns[0].ui_type.text(), "rating");
  EXPECT_EQ(StoredText("ui_type", id), "rating");
}

}  // namespace
}  // namespace oxvane::metastore
