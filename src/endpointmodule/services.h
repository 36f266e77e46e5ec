#pragma once

// What endpoint modules reach through their host functions, as narrow
// interfaces: table reads as the caller, document templates and their
// rendering, and the two credential checks. The composition root hands the
// real services (scripting::TableAccess, the document host) to Load; tests
// hand small fakes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metastore/user_repo.h"
#include "records/record.h"
#include "scripting/table_access.h"

namespace oxvane::endpointmodule {

// Rows of one table read on behalf of a caller (none: an anonymous request).
class TableReader {
 public:
  virtual ~TableReader() = default;
  // Equality on every filter entry, joined with AND; a limit outside 1..1000
  // reads 1000 rows. Permission and table errors carry their own texts.
  virtual Result<records::Records> Query(const Context& ctx, const metastore::User* caller,
                                         std::string_view table_id,
                                         const boost::json::object* filter, int64_t limit,
                                         int64_t offset) = 0;
};

// The table access of scripts, serving modules alike.
class TableAccessReader final : public TableReader {
 public:
  explicit TableAccessReader(scripting::TableAccess& access) : access_(access) {}
  Result<records::Records> Query(const Context& ctx, const metastore::User* caller,
                                 std::string_view table_id, const boost::json::object* filter,
                                 int64_t limit, int64_t offset) override {
    return access_.Query(ctx, caller, table_id, filter, limit, offset);
  }

 private:
  scripting::TableAccess& access_;
};

// A document template as modules see it.
struct DocumentTemplateMeta {
  std::string id;
  std::string name;
  std::string table_id;
  bool is_public = false;
};
BOOST_DESCRIBE_STRUCT(DocumentTemplateMeta, (), (id, name, table_id, is_public))

struct RenderedDocument {
  std::string content_type;
  std::string bytes;
};

class DocumentCapabilities {
 public:
  virtual ~DocumentCapabilities() = default;
  virtual Result<std::optional<DocumentTemplateMeta>> GetTemplateMeta(
      const Context& ctx, std::string_view template_id) = 0;
  // The templates bound to the table, in the store's order; empty when none.
  virtual Result<std::vector<DocumentTemplateMeta>> ListTemplatesForTable(
      const Context& ctx, std::string_view table_id) = 0;
  // Renders one record of the table with the template, as the caller (none:
  // only public templates render).
  virtual Result<RenderedDocument> RenderDocument(const Context& ctx, const metastore::User* caller,
                                                  std::string_view template_id,
                                                  std::string_view table_id,
                                                  std::string_view row_id,
                                                  std::string_view format) = 0;
};

class BearerTokenValidator {
 public:
  virtual ~BearerTokenValidator() = default;
  // Whether the token would sign a caller in; false on every failure.
  virtual bool ValidateBearerToken(const Context& ctx, std::string_view token) = 0;
};

class SessionValidator {
 public:
  virtual ~SessionValidator() = default;
  // Whether the session cookie of a Cookie header names a live session; false
  // on every failure and while the instance is headless.
  virtual bool ValidateSessionCookie(const Context& ctx, std::string_view cookie_header) = 0;
};

// The services of Load; null members are services this server lacks: table
// reads and documents then answer an error, the credential checks false.
struct HostServices {
  TableReader* tables = nullptr;
  DocumentCapabilities* documents = nullptr;
  BearerTokenValidator* tokens = nullptr;
  SessionValidator* sessions = nullptr;
};

}  // namespace oxvane::endpointmodule
