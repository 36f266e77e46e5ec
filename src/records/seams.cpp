/*
 * Answers every read check with yes through one stateless object, created on first use and then
 * shared.
 */
#include "records/seams.h"

namespace oxvane::records {
namespace {

class EveryTable final : public TableReadAccess {
 public:
  Result<bool> MayRead(const Context&, std::string_view) const override { return true; }
};

}  // namespace

const TableReadAccess& ReadsEveryTable() {
  static const EveryTable every;
  return every;
}

}  // namespace oxvane::records
