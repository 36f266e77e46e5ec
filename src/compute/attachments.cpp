// Attachment columns: the files linked to each record's cell, oldest link
// first, read from the metadata store only.

#include "compute/kinds.h"
#include "compute/module_batch.h"
#include "lib/base/strings.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;
using metastore::AttachmentDef;
using metastore::AttachmentFile;

// Only the presence of thumbnail_stored_key is reported, never its text. AttachmentRefsEntry
// builds on this when it rebuilds a reference from a module's answer.
bj::object AttachmentRef(const AttachmentFile& f) {
  bj::object ref;
  ref["id"] = f.id;
  ref["original_filename"] = f.original_filename;
  ref["mime_type"] = f.mime_type;
  ref["size_bytes"] = f.size_bytes;
  ref["has_thumbnail"] = f.thumbnail_stored_key.has_value();
  return ref;
}

// The files of the cells by record key as stored (the printed key).
Result<std::unordered_map<std::string, bj::array>> ReadCells(const Context& ctx,
                                                             metastore::AttachmentFileRepo& files,
                                                             std::string_view column_id,
                                                             const std::vector<bj::value>& keys) {
  std::vector<std::string> record_pks;
  record_pks.reserve(keys.size());
  // Cells are asked for by printed key because record_pk is text. Keys of different kinds that
  // print alike therefore reach the same cell.
  for (const auto& k : keys) record_pks.push_back(MatchKey(k));
  OX_ASSIGN_OR_RETURN(std::vector<AttachmentFile> found,
                      files.ListForCells(ctx, column_id, record_pks));
  std::unordered_map<std::string, bj::array> out;
  // Appending keeps the order in which ListForCells returned the files. A record without files
  // gets no entry in the map, so the native path has to supply the empty list itself.
  for (const auto& f : found) out[f.record_pk].push_back(AttachmentRef(f));
  return out;
}

// An answer entry as the references it must hold: the five keys, each of its
// kind.
Result<bj::array> AttachmentRefsEntry(const bj::value& entry, size_t index) {
  // get_object() below does not check the kind, so the loop relies on ObjectListEntry having
  // refused any entry that is not a list of objects.
  OX_ASSIGN_OR_RETURN(bj::array items, ObjectListEntry(entry, index));
  bj::array out;
  for (const auto& item : items) {
    const auto& obj = item.get_object();
    // Each item goes through an AttachmentFile and back out through AttachmentRef, so a key the
    // module invents is dropped and the cell holds the same five keys as a native one. A missing
    // or null key leaves the field as it was initialised.
    AttachmentFile f;
    auto text = [&](std::string_view key, std::string* dst) -> Status {
      const bj::value* v = obj.if_contains(key);
      if (v == nullptr || v->is_null()) return Status();
      if (!v->is_string()) return Errorf("unmarshal value {}: {} is not text", index, key);
      *dst = std::string(v->get_string());
      return Status();
    };
    OX_RETURN_IF_ERROR(text("id", &f.id));
    OX_RETURN_IF_ERROR(text("original_filename", &f.original_filename));
    OX_RETURN_IF_ERROR(text("mime_type", &f.mime_type));
    // A whole number may arrive as a double: 3.0 is taken as 3, while 3.5 truncates to 3, no
    // longer equals itself and fails the entry.
    if (const bj::value* v = obj.if_contains("size_bytes"); v != nullptr && !v->is_null()) {
      if (v->is_int64()) {
        f.size_bytes = v->get_int64();
      } else if (v->is_double() &&
                 v->get_double() == static_cast<double>(static_cast<int64_t>(v->get_double()))) {
        f.size_bytes = static_cast<int64_t>(v->get_double());
      } else {
        return Errorf("unmarshal value {}: size_bytes is not an integer", index);
      }
    }
    if (const bj::value* v = obj.if_contains("has_thumbnail"); v != nullptr && !v->is_null()) {
      if (!v->is_bool()) return Errorf("unmarshal value {}: has_thumbnail is not a boolean", index);
      // Having a value is what makes AttachmentRef report true; the text is not read. A false
      // answer leaves the optional unset.
      if (v->get_bool()) f.thumbnail_stored_key = "";
    }
    out.push_back(AttachmentRef(f));
  }
  return out;
}

// Computes one column through the module. On any error the records are still untouched, and
// EvaluateAttachments then runs the native path for the same column.
Status EvaluateAttachmentsViaModule(const Context& ctx, metastore::AttachmentFileRepo& files,
                                    modulehost::Module& module, const AttachmentDef& def,
                                    const bj::array& keys, Records& records) {
  // The lambda's keys are the ones the module asks about and hide the outer parameter, which holds
  // the page's keys.
  KeysProvider provider([&](const std::vector<bj::value>& keys) -> Result<ProviderValues> {
    OX_ASSIGN_OR_RETURN(auto cells, ReadCells(ctx, files, def.meta_column_id, keys));
    return ToProviderValues(std::move(cells));
  });
  OX_ASSIGN_OR_RETURN(bj::array values, CallEvaluateBatch(ctx, module, keys, provider));
  // Nothing is written unless every entry decodes.
  std::vector<bj::array> lists;
  lists.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    OX_ASSIGN_OR_RETURN(bj::array list, AttachmentRefsEntry(values[i], i));
    lists.push_back(std::move(list));
  }
  // Indexing lists by record relies on CallEvaluateBatch failing when the number of values differs
  // from the number of keys, and on the caller passing one key per record.
  for (size_t i = 0; i < records.size(); ++i) records[i][def.column_name] = std::move(lists[i]);
  return Status();
}

// Reads the files of all distinct keys in one call and spreads them over the records, so records
// sharing a key get equal lists.
Status EvaluateAttachmentsNative(const Context& ctx, metastore::AttachmentFileRepo& files,
                                 const AttachmentDef& def, const std::string& pk_column,
                                 Records& records) {
  std::vector<bj::value> keys = DistinctNonNilValues(records, pk_column);
  // With no key there is nothing to read, but the column is still set so that every record carries
  // a list.
  if (keys.empty()) {
    SetAll(records, def.column_name, bj::array());
    return Status();
  }
  Result<std::unordered_map<std::string, bj::array>> cells =
      ReadCells(ctx, files, def.meta_column_id, keys);
  // A failed metadata read is returned as an error naming the column; it does not turn into empty
  // lists.
  if (!cells.ok()) {
    return cells.status().Wrap(fmt::format("load attachment files for {}", Quote(def.column_name)));
  }
  WriteByKey(records, pk_column, def.column_name, *cells, bj::array());
  return Status();
}

}  // namespace

Status EvaluateAttachments(const Context& ctx, const EvaluatorDeps& deps,
                           const records::TableModel& model, Records& records) {
  const std::vector<AttachmentDef>& defs = model.defs.attachments;
  if (defs.empty()) return Status();
  Result<metastore::MetaColumn> pk = metastore::SinglePrimaryKeyColumn(model.columns());
  // Files are linked by one record key, so a table without a single primary key has nothing to
  // look them up by. Its columns become empty lists, not an error.
  if (!pk.ok()) {
    for (const auto& def : defs) SetAll(records, def.column_name, bj::array());
    return Status();
  }
  modulehost::Module* module = BatchModule(deps.modules, "attachment");
  for (const auto& def : defs) {
    if (module != nullptr) {
      // ValuesPerRecord keeps duplicates and nulls, so answer i belongs to record i. The native
      // path asks for distinct keys instead and matches by value.
      Status st = EvaluateAttachmentsViaModule(ctx, deps.attachment_files, *module, def,
                                               ValuesPerRecord(records, pk->column_name), records);
      if (st.ok()) continue;
      LogModuleFallback("attachment", def.column_name, st);
    }
    OX_RETURN_IF_ERROR(
        EvaluateAttachmentsNative(ctx, deps.attachment_files, def, pk->column_name, records));
  }
  return Status();
}

}  // namespace oxvane::compute
