/*
 * Turns folder requests into repository calls, and the repositories' outcomes into wire answers.
 * Create and AssignFile share one path: read and check the body, begin a write turn, bind the
 * repositories to it, look up the folder they refer to, write, commit. Rename and Delete call the
 * shared repository directly and rely on the status of the write to learn of changes made
 * meanwhile. The folder lookup takes its repository as a parameter, so that it can run inside a
 * turn or outside one.
 */
#include "api/files/attachment_folder_handler.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "lib/base/random.h"
#include "lib/base/time.h"
#include "lib/json/record.h"
#include "metastore/common.h"
#include "metastore/write_turn.h"
#include "security/middleware.h"
#include "wire/errors.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

struct FolderAnswer {
  std::string id;
  std::string name;
  // Empty for a folder at the top level.
  std::optional<std::string> parent_folder_id;
  std::string created_at;
};
// Boost.Describe knows just the members listed here, so a new field has to be added to this list
// as well as to the struct.
BOOST_DESCRIBE_STRUCT(FolderAnswer, (), (id, name, parent_folder_id, created_at))

struct FolderListAnswer {
  std::vector<FolderAnswer> folders;
};
BOOST_DESCRIBE_STRUCT(FolderListAnswer, (), (folders))

FolderAnswer ToAnswer(const metastore::AttachmentFolder& f) {
  return FolderAnswer{f.id, f.name, f.parent_folder_id, f.created_at};
}

// One answer for both ways a clash shows up: the sibling lookup finds the name, or the unique
// index refuses the write.
Status NameTaken() {
  return wire::Fail(wire::kAlreadyExists, "a folder with this name already exists here");
}

}  // namespace

// Uses the repository it is given, not d_.folders: inside a write turn the caller must pass the
// bound one, or the lookup would run outside the turn.
Result<metastore::AttachmentFolder> AttachmentFolderHandler::RequireAttachmentFolder(
    const http::Request& req, metastore::AttachmentFolderRepo& folders, std::string_view id) {
  auto folder = folders.Get(req.ctx, id);
  if (!folder.ok()) return wire::Fail(wire::kLookupFailed, folder.status().message());
  if (!*folder) return wire::Fail(wire::kNotFound, "attachment folder not found");
  // The first star opens the Result, the second the optional in it; both were checked above.
  return std::move(**folder);
}

Status AttachmentFolderHandler::List(http::Request& req, http::ResponseWriter& w) {
  auto folders = d_.folders.ListAll(req.ctx);
  if (!folders.ok()) return wire::Fail(wire::kListFailed, folders.status().message());
  FolderListAnswer answer;
  answer.folders.reserve(folders->size());
  for (const auto& f : *folders) answer.folders.push_back(ToAnswer(f));
  return wire::Reply(w, 200, answer);
}

// The body is checked in full before the turn begins, so a bad request never opens one. Each
// refusal after that returns without a Commit.
Status AttachmentFolderHandler::Create(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name;
  std::optional<std::string> parent;
  body.Get("name", &name);
  body.Get("parent_folder_id", &parent);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty()) return wire::Fail(wire::kMissingField, "name is required");
  OX_RETURN_IF_ERROR(wire::CheckLength("name", name));
  // The parent's check and the write in one turn: a parent deleted meanwhile
  // refuses the new folder, never holds it where no listing reaches.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.folders);
  if (!turn.ok()) return wire::Fail(wire::kCreateFailed, turn.status().message());
  metastore::AttachmentFolderRepo folders = turn->Bind(d_.folders);
  // Without a parent there is nothing to look up: the folder goes to the top level, and the
  // sibling search below gets the same empty parent.
  if (parent) OX_RETURN_IF_ERROR(RequireAttachmentFolder(req, folders, *parent).status());
  auto sibling = folders.FindByNameAndParent(req.ctx, name, parent);
  if (!sibling.ok()) return wire::Fail(wire::kLookupFailed, sibling.status().message());
  if (*sibling) return NameTaken();
  metastore::AttachmentFolder folder{NewUUID(), name, parent, NowText()};
  Status st = folders.Create(req.ctx, folder);
  // The check above answers most clashes; the unique index decides the races.
  if (metastore::IsUniqueViolation(st)) return NameTaken();
  // A failed commit lands in the same status as a failed insert, so the 201 goes out only once the
  // folder is committed.
  if (st.ok()) st = turn->Commit();
  if (!st.ok()) return wire::Fail(wire::kCreateFailed, st.message());
  return wire::Reply(w, 201, ToAnswer(folder));
}

// The folder is loaded before the body is read, so an unknown id answers 404 whatever the body
// holds. Its parent is needed too, for the sibling search.
Status AttachmentFolderHandler::Rename(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::AttachmentFolder folder,
                      RequireAttachmentFolder(req, d_.folders, req.Param("id")));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name;
  body.Get("name", &name);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty()) return wire::Fail(wire::kMissingField, "name is required");
  OX_RETURN_IF_ERROR(wire::CheckLength("name", name));
  // An unchanged name skips search and write. Renaming "Plans" to "Plans" would otherwise find the
  // folder itself as the sibling and be refused as a clash; this way it answers 200.
  if (name != folder.name) {
    auto sibling = d_.folders.FindByNameAndParent(req.ctx, name, folder.parent_folder_id);
    if (!sibling.ok()) return wire::Fail(wire::kLookupFailed, sibling.status().message());
    if (*sibling) return NameTaken();
    Status st = d_.folders.Rename(req.ctx, folder.id, name);
    if (metastore::IsUniqueViolation(st)) return NameTaken();
    // The folder existed at the start of the request, so here it was deleted in between.
    if (st.Is(metastore::kErrAttachmentFolderNotFound)) {
      return wire::Fail(wire::kNotFound, "attachment folder not found");
    }
    if (!st.ok()) return wire::Fail(wire::kUpdateFailed, st.message());
    folder.name = std::move(name);
  }
  return wire::Reply(w, 200, ToAnswer(folder));
}

// No lookup comes first: the repository itself reports an unknown folder and one that still holds
// something, and each gets its own answer.
Status AttachmentFolderHandler::Delete(http::Request& req, http::ResponseWriter& w) {
  Status st = d_.folders.Delete(req.ctx, req.Param("id"));
  if (st.Is(metastore::kErrAttachmentFolderNotFound)) {
    return wire::Fail(wire::kNotFound, "attachment folder not found");
  }
  if (st.Is(metastore::kErrAttachmentFolderNotEmpty)) {
    return wire::Fail(wire::kFolderNotEmpty, "this folder still has subfolders or files in it");
  }
  if (!st.ok()) return wire::Fail(wire::kDeleteFailed, st.message());
  return wire::NoContent(w);
}

Status AttachmentFolderHandler::AssignFile(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::optional<std::string> folder_id;
  body.Get("folder_id", &folder_id);
  if (!body.ok()) return wire::InvalidBody();
  // The folder's check and the move in one turn: a folder deleted meanwhile
  // refuses the file, never keeps it where no listing reaches.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.folders);
  if (!turn.ok()) return wire::Fail(wire::kUpdateFailed, turn.status().message());
  metastore::AttachmentFolderRepo folders = turn->Bind(d_.folders);
  // Bound to the same turn as the folders, so that the folder's check and the file's update stand
  // or fall together.
  metastore::AttachmentFileRepo files = turn->Bind(d_.files);
  // With no folder given, the check is skipped and the empty value goes on to AssignFolder.
  if (folder_id) OX_RETURN_IF_ERROR(RequireAttachmentFolder(req, folders, *folder_id).status());
  Status st = files.AssignFolder(req.ctx, req.Param("fileId"), folder_id);
  if (st.Is(metastore::kErrAttachmentFileNotFound)) {
    return wire::Fail(wire::kNotFound, "attachment file not found");
  }
  if (st.ok()) st = turn->Commit();
  if (!st.ok()) return wire::Fail(wire::kUpdateFailed, st.message());
  return wire::NoContent(w);
}

}  // namespace oxvane::handlers
