#include "metastore/field_kind.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metastore/meta_repo.h"

namespace oxvane::metastore {
namespace {

TEST(FieldKindTest, StoredTextsParseNameBackAndDecideRealColumns) {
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
    EXPECT_EQ(ParseFieldKind(c.text), c.want) << c.text;
    MetaColumn column;
    column.field_kind = std::string(c.text);
    EXPECT_EQ(column.kind(), c.want) << c.text;
    EXPECT_EQ(column.IsRealColumn(), c.real) << c.text;
    if (c.want) {
      EXPECT_EQ(ToString(*c.want), c.text);
    }
  }
}

}  // namespace
}  // namespace oxvane::metastore
