#pragma once

// The catalogue of API error codes: every code the API answers with, once, with
// the HTTP status it takes (the first one listed) and any other status it may
// take on some route. Grouped by area. A code that was given up stays here as a
// comment so that it is never reused with another meaning.
//
// Handlers and their helpers return a Status made by Fail():
//
//   if (!user) return wire::Fail(wire::kNotFound, "user not found");
//   if (!st.ok()) return wire::Fail(wire::kLookupFailed, st);  // the store's text
//
// and one function at the edge (WriteFailure, write.h) turns it into the answer
// {"error":{"code":...,"message":...}}. The guards of auth and security, which
// sit below the handlers, use the same entries.

#include <array>
#include <string>
#include <string_view>

#include "lib/base/status.h"
#include "lib/sql/sql.h"

namespace oxvane::wire {

// One entry: a code and the statuses it may take, the first being its usual one.
class ApiError final : public ErrorKind {
 public:
  constexpr ApiError(const char* code, int status, int other = 0, int third = 0)
      : ErrorKind(code, &kFamily), statuses_{status, other, third} {}

  std::string_view code() const { return text(); }
  int status() const { return statuses_[0]; }
  bool Allows(int status) const {
    for (int s : statuses_) {
      if (s != 0 && s == status) return true;
    }
    return false;
  }

  // The catalogue entry `kind` is, or nullptr for any other kind.
  static const ApiError* From(const ErrorKind* kind) {
    return kind != nullptr && kind->family() == &kFamily ? static_cast<const ApiError*>(kind)
                                                         : nullptr;
  }

 private:
  static constexpr char kFamily = 0;
  std::array<int, 3> statuses_;
};

// ---- Request: bodies, fields, the generic answers of every area --------------
inline constexpr ApiError kInvalidBody{"invalid_body", 400};
inline constexpr ApiError kBodyTooLarge{"body_too_large", 413};
inline constexpr ApiError kEmptyBody{"empty_body", 400};
inline constexpr ApiError kMissingField{"missing_field", 400};
inline constexpr ApiError kInvalidField{"invalid_field", 400};
inline constexpr ApiError kInvalidFields{"invalid_fields", 400};
inline constexpr ApiError kMissingFile{"missing_file", 400};
inline constexpr ApiError kFileTooLarge{"file_too_large", 413};
// A multipart form with more parts than an upload reads.
inline constexpr ApiError kTooManyParts{"too_many_parts", 413};
inline constexpr ApiError kNotFound{"not_found", 404};
inline constexpr ApiError kAlreadyExists{"already_exists", 409};
inline constexpr ApiError kForbidden{"forbidden", 403};
inline constexpr ApiError kCSRFRejected{"csrf_rejected", 403};
inline constexpr ApiError kRateLimited{"rate_limited", 429};
inline constexpr ApiError kHeadless{"headless", 404};
// A 5xx answer whose own body carried no code, as non-administrators see it.
inline constexpr ApiError kInternalError{"internal_error", 500};
// Store steps, named after the step that failed; the message is the store's.
inline constexpr ApiError kLookupFailed{"lookup_failed", 500};
inline constexpr ApiError kListFailed{"list_failed", 500};
inline constexpr ApiError kCountFailed{"count_failed", 500, 502};
inline constexpr ApiError kCreateFailed{"create_failed", 500};
inline constexpr ApiError kUpdateFailed{"update_failed", 500, 400};
inline constexpr ApiError kDeleteFailed{"delete_failed", 500, 502};
inline constexpr ApiError kSetFailed{"set_failed", 500};
inline constexpr ApiError kCleanupFailed{"cleanup_failed", 500};
inline constexpr ApiError kRefetchFailed{"refetch_failed", 500};
inline constexpr ApiError kAuditLogFailed{"audit_log_failed", 500};
inline constexpr ApiError kHashFailed{"hash_failed", 500};
inline constexpr ApiError kEncryptFailed{"encrypt_failed", 500};
inline constexpr ApiError kEncodeFailed{"encode_failed", 500};
inline constexpr ApiError kInconsistentState{"inconsistent_state", 500};
// Failures of the server's own storage, whichever step met them (see Fail):
// the disk under the metadata database or an SQLite data file is full, or
// such a database could not read or write its file.
inline constexpr ApiError kStorageFull{"storage_full", 507};
inline constexpr ApiError kStorageFailed{"storage_failed", 500};

// ---- Auth: sign-in, sessions, tokens, users, groups, setup, system -----------
inline constexpr ApiError kNotAuthenticated{"not_authenticated", 401};
inline constexpr ApiError kInvalidCredentials{"invalid_credentials", 401};
inline constexpr ApiError kInvalidToken{"invalid_token", 401};
inline constexpr ApiError kTokenExpired{"token_expired", 401};
inline constexpr ApiError kNotAdmin{"not_admin", 403};
inline constexpr ApiError kPasswordTooShort{"password_too_short", 400};
inline constexpr ApiError kLastAdmin{"last_admin", 409};
inline constexpr ApiError kCannotDeleteSelf{"cannot_delete_self", 409};
inline constexpr ApiError kNotApplicable{"not_applicable", 400};
inline constexpr ApiError kAuthLookupFailed{"auth_lookup_failed", 500};
inline constexpr ApiError kPermissionLookupFailed{"permission_lookup_failed", 500};
inline constexpr ApiError kTokenGenerationFailed{"token_generation_failed", 500};
inline constexpr ApiError kTokenCreateFailed{"token_create_failed", 500};
inline constexpr ApiError kSessionCreateFailed{"session_create_failed", 500};
inline constexpr ApiError kAlreadyInitialized{"already_initialized", 409};
inline constexpr ApiError kManualUnavailable{"manual_unavailable", 400};
inline constexpr ApiError kDemoUnavailable{"demo_unavailable", 400};
inline constexpr ApiError kManualInstallFailed{"manual_install_failed", 500};
inline constexpr ApiError kDemoInstallFailed{"demo_install_failed", 500};
inline constexpr ApiError kHeadlessForced{"headless_forced", 409};
inline constexpr ApiError kNoAdminToken{"no_admin_token", 409};

// ---- Metadata: tables, columns, display settings, views, computed columns ----
inline constexpr ApiError kListColumnsFailed{"list_columns_failed", 500};
inline constexpr ApiError kSetUITypeFailed{"set_ui_type_failed", 500};
inline constexpr ApiError kSetFormatFailed{"set_format_failed", 500};
inline constexpr ApiError kSetDisplayNameFailed{"set_display_name_failed", 500};
inline constexpr ApiError kSetDisplayColumnFailed{"set_display_column_failed", 500};
inline constexpr ApiError kSetColumnOrderFailed{"set_column_order_failed", 500};
inline constexpr ApiError kSetPublicReadFailed{"set_public_read_failed", 500};
inline constexpr ApiError kSetForeignKeyFailed{"set_foreign_key_failed", 500};
inline constexpr ApiError kSetFieldKindFailed{"set_field_kind_failed", 500};
inline constexpr ApiError kMarkPKOriginFailed{"mark_pk_origin_failed", 500};
inline constexpr ApiError kFixupUITypeFailed{"fixup_ui_type_failed", 500};
inline constexpr ApiError kAddColumnFailed{"add_column_failed", 502};
inline constexpr ApiError kDropColumnFailed{"drop_column_failed", 502};
inline constexpr ApiError kCannotDropPK{"cannot_drop_pk", 409};
inline constexpr ApiError kColumnInUse{"column_in_use", 409};
inline constexpr ApiError kDuplicateName{"duplicate_name", 409};
inline constexpr ApiError kInvalidName{"invalid_name", 400};
inline constexpr ApiError kNoColumns{"no_columns", 409};
inline constexpr ApiError kNotEditable{"not_editable", 409};
inline constexpr ApiError kNotReadable{"not_readable", 409};
inline constexpr ApiError kCircularReference{"circular_reference", 400};
inline constexpr ApiError kInvalidExpression{"invalid_expression", 400};
inline constexpr ApiError kComputeFailed{"compute_failed", 500};
inline constexpr ApiError kAutoNumberFailed{"auto_number_failed", 500};
inline constexpr ApiError kBackfillFailed{"backfill_failed", 502};
inline constexpr ApiError kEnsureDefaultViewFailed{"ensure_default_view_failed", 500};
inline constexpr ApiError kListViewsFailed{"list_views_failed", 500};
inline constexpr ApiError kCreateViewFailed{"create_view_failed", 500, 400};
inline constexpr ApiError kUpdateViewFailed{"update_view_failed", 500};
inline constexpr ApiError kDeleteViewFailed{"delete_view_failed", 500};
inline constexpr ApiError kInvalidView{"invalid_view", 400};
inline constexpr ApiError kInvalidViewType{"invalid_view_type", 400};
inline constexpr ApiError kViewMismatch{"view_mismatch", 400};
inline constexpr ApiError kViewNotFound{"view_not_found", 404};
inline constexpr ApiError kDefaultView{"default_view", 409};

// ---- Data sources: connections, catalogue sync, SQL, imports, SQLite files ---
inline constexpr ApiError kUnsupportedDBType{"unsupported_db_type", 400, 500};
inline constexpr ApiError kInsecureEncryptionKey{"insecure_encryption_key", 400};
inline constexpr ApiError kConnectionFailed{"connection_failed", 502};
// The file of an SQLite data source is missing, or was deleted or replaced
// while the server had it open; answered until the file is back.
inline constexpr ApiError kDataFileUnavailable{"data_file_unavailable", 503};
// Another structure change or synchronisation of the data source held its
// turn for longer than a request waits.
inline constexpr ApiError kStructureBusy{"structure_busy", 503};
inline constexpr ApiError kIntrospectionFailed{"introspection_failed", 502};
inline constexpr ApiError kPersistFailed{"persist_failed", 500};
inline constexpr ApiError kMarkSyncedFailed{"mark_synced_failed", 500};
inline constexpr ApiError kSyncFailed{"sync_failed", 500};
inline constexpr ApiError kResyncFailed{"resync_failed", 502};
inline constexpr ApiError kNotSQLite{"not_sqlite", 400};
inline constexpr ApiError kPathResolveFailed{"path_resolve_failed", 500};
inline constexpr ApiError kMkdirFailed{"mkdir_failed", 500};
inline constexpr ApiError kStatFailed{"stat_failed", 500};
inline constexpr ApiError kOpenFailed{"open_failed", 500};
inline constexpr ApiError kFileCreateFailed{"file_create_failed", 500};
inline constexpr ApiError kSnapshotFailed{"snapshot_failed", 500};
inline constexpr ApiError kCheckpointFailed{"checkpoint_failed", 500};
inline constexpr ApiError kCreateTableFailed{"create_table_failed", 502};
inline constexpr ApiError kExecFailed{"exec_failed", 400};
inline constexpr ApiError kQueryFailed{"query_failed", 502, 400};
inline constexpr ApiError kMultipleStatements{"multiple_statements", 400};
inline constexpr ApiError kInvalidCSV{"invalid_csv", 400};
inline constexpr ApiError kInvalidEncoding{"invalid_encoding", 400};
inline constexpr ApiError kInvalidFile{"invalid_file", 400};
inline constexpr ApiError kEmptyFile{"empty_file", 400};
inline constexpr ApiError kEmptyMapping{"empty_mapping", 400};
inline constexpr ApiError kColumnCountMismatch{"column_count_mismatch", 400};
inline constexpr ApiError kRowImportFailed{"row_import_failed", 400};
inline constexpr ApiError kCommitFailed{"commit_failed", 502};
// One SQL statement (editor or script) beyond sqlimport::kMaxStatementBytes.
inline constexpr ApiError kStatementTooLarge{"statement_too_large", 413};
// A CSV record with more fields than any table may have columns.
inline constexpr ApiError kTooManyColumns{"too_many_columns", 400};
// A schema import whose metadata transaction could not be completed.
inline constexpr ApiError kSchemaImportFailed{"schema_import_failed", 500};

// ---- Records: listing, filters, writes, links --------------------------------
inline constexpr ApiError kQueryBuildFailed{"query_build_failed", 500};
inline constexpr ApiError kFilterResolveFailed{"filter_resolve_failed", 502};
inline constexpr ApiError kInvalidWhere{"invalid_where", 400};
inline constexpr ApiError kInvalidSort{"invalid_sort", 400};
inline constexpr ApiError kInvalidGroupBy{"invalid_group_by", 400};
inline constexpr ApiError kInvalidSummary{"invalid_summary", 400};
inline constexpr ApiError kInvalidPageSize{"invalid_page_size", 400};
inline constexpr ApiError kComputedFilterUnsupported{"computed_filter_unsupported", 400};
inline constexpr ApiError kInsertFailed{"insert_failed", 400};
inline constexpr ApiError kInsertNoPK{"insert_no_pk", 500};
inline constexpr ApiError kInsertNoResult{"insert_no_result", 500};
inline constexpr ApiError kInsertRefetchFailed{"insert_refetch_failed", 500};
inline constexpr ApiError kUpdateCheckFailed{"update_check_failed", 500};
inline constexpr ApiError kUpdateRefetchFailed{"update_refetch_failed", 500};
inline constexpr ApiError kDeleteCheckFailed{"delete_check_failed", 500};
inline constexpr ApiError kFKCycle{"fk_cycle", 400};
inline constexpr ApiError kLinkFailed{"link_failed", 502, 500};
inline constexpr ApiError kUnlinkFailed{"unlink_failed", 502};
// Sorting or filtering by a formula column on a table beyond the in-memory limit.
inline constexpr ApiError kTooManyRows{"too_many_rows", 400};

// ---- Automation: webhooks, scripts, documents, remote instances --------------
inline constexpr ApiError kInvalidURL{"invalid_url", 400};
inline constexpr ApiError kInsecureURL{"insecure_url", 400};
inline constexpr ApiError kInvalidPath{"invalid_path", 400};
inline constexpr ApiError kRemoteAuthFailed{"remote_auth_failed", 502};
inline constexpr ApiError kRemoteInvalidURL{"remote_invalid_url", 502};
inline constexpr ApiError kRemoteRouteUnknown{"remote_route_unknown", 404};
inline constexpr ApiError kRemoteTokenUnreadable{"remote_token_unreadable", 502};
inline constexpr ApiError kRemoteUnreachable{"remote_unreachable", 502};
inline constexpr ApiError kOutdatedRemote{"outdated_remote", 404};
inline constexpr ApiError kGroupCountFailed{"group_count_failed", 502};
inline constexpr ApiError kDuplicateEndpoint{"duplicate_endpoint", 409};
inline constexpr ApiError kScriptError{"script_error", 500};
inline constexpr ApiError kScriptTimeout{"script_timeout", 504};
inline constexpr ApiError kReadContentFailed{"read_content_failed", 500};
// 503 without a browser, 404 for a record that does not exist.
inline constexpr ApiError kRenderFailed{"render_failed", 500, 503, 404};

// ---- Files: attachments, the file library, folders ---------------------------
inline constexpr ApiError kUnsupportedMimeType{"unsupported_mime_type", 415};
inline constexpr ApiError kSaveFailed{"save_failed", 500};
inline constexpr ApiError kReadFailed{"read_failed", 400, 500};
inline constexpr ApiError kAlreadyLinked{"already_linked", 409};
inline constexpr ApiError kFolderNotEmpty{"folder_not_empty", 409};

// ---- Modules: field-type, view and endpoint modules --------------------------
inline constexpr ApiError kModuleNotFound{"module_not_found", 404};
inline constexpr ApiError kEndpointModuleNotFound{"endpoint_module_not_found", 404};
inline constexpr ApiError kModuleCallFailed{"module_call_failed", 500};
inline constexpr ApiError kInvalidModuleResponse{"invalid_module_response", 500};

// Retired codes (never reuse): none yet.

// Every entry above, for the checks that keep the catalogue sound (each code
// once) and for listing it.
inline constexpr const ApiError* kCatalogue[] = {
    &kInvalidBody,
    &kBodyTooLarge,
    &kEmptyBody,
    &kMissingField,
    &kInvalidField,
    &kInvalidFields,
    &kMissingFile,
    &kFileTooLarge,
    &kTooManyParts,
    &kNotFound,
    &kAlreadyExists,
    &kForbidden,
    &kCSRFRejected,
    &kRateLimited,
    &kHeadless,
    &kInternalError,
    &kLookupFailed,
    &kListFailed,
    &kCountFailed,
    &kCreateFailed,
    &kUpdateFailed,
    &kDeleteFailed,
    &kSetFailed,
    &kCleanupFailed,
    &kRefetchFailed,
    &kAuditLogFailed,
    &kHashFailed,
    &kEncryptFailed,
    &kEncodeFailed,
    &kInconsistentState,
    &kStorageFull,
    &kStorageFailed,
    &kNotAuthenticated,
    &kInvalidCredentials,
    &kInvalidToken,
    &kTokenExpired,
    &kNotAdmin,
    &kPasswordTooShort,
    &kLastAdmin,
    &kCannotDeleteSelf,
    &kNotApplicable,
    &kAuthLookupFailed,
    &kPermissionLookupFailed,
    &kTokenGenerationFailed,
    &kTokenCreateFailed,
    &kSessionCreateFailed,
    &kAlreadyInitialized,
    &kManualUnavailable,
    &kDemoUnavailable,
    &kManualInstallFailed,
    &kDemoInstallFailed,
    &kHeadlessForced,
    &kNoAdminToken,
    &kListColumnsFailed,
    &kSetUITypeFailed,
    &kSetFormatFailed,
    &kSetDisplayNameFailed,
    &kSetDisplayColumnFailed,
    &kSetColumnOrderFailed,
    &kSetPublicReadFailed,
    &kSetForeignKeyFailed,
    &kSetFieldKindFailed,
    &kMarkPKOriginFailed,
    &kFixupUITypeFailed,
    &kAddColumnFailed,
    &kDropColumnFailed,
    &kCannotDropPK,
    &kColumnInUse,
    &kDuplicateName,
    &kInvalidName,
    &kNoColumns,
    &kNotEditable,
    &kNotReadable,
    &kCircularReference,
    &kInvalidExpression,
    &kComputeFailed,
    &kAutoNumberFailed,
    &kBackfillFailed,
    &kEnsureDefaultViewFailed,
    &kListViewsFailed,
    &kCreateViewFailed,
    &kUpdateViewFailed,
    &kDeleteViewFailed,
    &kInvalidView,
    &kInvalidViewType,
    &kViewMismatch,
    &kViewNotFound,
    &kDefaultView,
    &kUnsupportedDBType,
    &kInsecureEncryptionKey,
    &kConnectionFailed,
    &kDataFileUnavailable,
    &kStructureBusy,
    &kIntrospectionFailed,
    &kPersistFailed,
    &kMarkSyncedFailed,
    &kSyncFailed,
    &kResyncFailed,
    &kNotSQLite,
    &kPathResolveFailed,
    &kMkdirFailed,
    &kStatFailed,
    &kOpenFailed,
    &kFileCreateFailed,
    &kSnapshotFailed,
    &kCheckpointFailed,
    &kCreateTableFailed,
    &kExecFailed,
    &kQueryFailed,
    &kMultipleStatements,
    &kInvalidCSV,
    &kInvalidEncoding,
    &kInvalidFile,
    &kEmptyFile,
    &kEmptyMapping,
    &kColumnCountMismatch,
    &kRowImportFailed,
    &kCommitFailed,
    &kStatementTooLarge,
    &kTooManyColumns,
    &kSchemaImportFailed,
    &kQueryBuildFailed,
    &kFilterResolveFailed,
    &kInvalidWhere,
    &kInvalidSort,
    &kInvalidGroupBy,
    &kInvalidSummary,
    &kInvalidPageSize,
    &kComputedFilterUnsupported,
    &kInsertFailed,
    &kInsertNoPK,
    &kInsertNoResult,
    &kInsertRefetchFailed,
    &kUpdateCheckFailed,
    &kUpdateRefetchFailed,
    &kDeleteCheckFailed,
    &kFKCycle,
    &kLinkFailed,
    &kUnlinkFailed,
    &kTooManyRows,
    &kInvalidURL,
    &kInsecureURL,
    &kInvalidPath,
    &kRemoteAuthFailed,
    &kRemoteInvalidURL,
    &kRemoteRouteUnknown,
    &kRemoteTokenUnreadable,
    &kRemoteUnreachable,
    &kOutdatedRemote,
    &kGroupCountFailed,
    &kDuplicateEndpoint,
    &kScriptError,
    &kScriptTimeout,
    &kReadContentFailed,
    &kRenderFailed,
    &kUnsupportedMimeType,
    &kSaveFailed,
    &kReadFailed,
    &kAlreadyLinked,
    &kFolderNotEmpty,
    &kModuleNotFound,
    &kEndpointModuleNotFound,
    &kModuleCallFailed,
    &kInvalidModuleResponse,
};

// An error answering with `e` at its usual status and `message`.
inline Status Fail(const ApiError& e, std::string message) {
  return Status::Of(e, std::move(message), e.status());
}
// The same at another of the statuses `e` may take (its usual one when
// `status` is not among them).
inline Status Fail(const ApiError& e, int status, std::string message) {
  return Status::Of(e, std::move(message), e.Allows(status) ? status : e.status());
}
// The entry that a failure of the server's own storage answers with, whatever
// step met it (the drivers mark them: sql::kErrFileGone, kErrStorageFull,
// kErrStorageFailed); nullptr for every other cause.
inline const ApiError* StorageFailure(const Status& cause) {
  if (cause.Is(sql::kErrFileGone)) return &kDataFileUnavailable;
  if (cause.Is(sql::kErrStorageFull)) return &kStorageFull;
  if (cause.Is(sql::kErrStorageFailed)) return &kStorageFailed;
  return nullptr;
}

// An error answering with `e` and the full text of `cause` (a store's or a
// driver's failure). A failure of the server's own storage answers with its
// own entry instead (StorageFailure), so a full disk is never the caller's
// mistake and never a "connection" failure.
inline Status Fail(const ApiError& e, const Status& cause) {
  if (const ApiError* storage = StorageFailure(cause)) return Fail(*storage, cause.message());
  return Fail(e, cause.message());
}
inline Status Fail(const ApiError& e, int status, const Status& cause) {
  if (const ApiError* storage = StorageFailure(cause)) return Fail(*storage, cause.message());
  return Fail(e, status, cause.message());
}

}  // namespace oxvane::wire
