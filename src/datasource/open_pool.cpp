#include "datasource/open_pool.h"

#include <optional>
#include <string>
#include <utility>

#include "lib/crypto/secret.h"

namespace oxvane::datasource {

Result<metastore::DataSource> LoadDataSource(const Context& ctx, metastore::DataSourceRepo& repo,
                                             std::string_view id) {
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<metastore::DataSource> ds, repo.Get(ctx, id),
                           "lookup data source");
  if (!ds) return Status::Of(metastore::kErrDataSourceNotFound);
  return std::move(*ds);
}

Result<std::shared_ptr<sql::Db>> OpenPool(const Context& ctx, Manager& manager,
                                          std::string_view enc_key,
                                          const metastore::DataSource& ds) {
  OX_ASSIGN_OR_RETURN_WRAP(std::string password,
                           crypto::DecryptSecret(enc_key, ds.encrypted_password),
                           "decrypt password");
  Config config{
      .id = ds.id,
      .db_type = ds.db_type,
      .host = ds.host,
      .port = static_cast<int>(ds.port),
      .database = ds.database,
      .username = ds.username,
      .password = std::move(password),
      .ssl_mode = ds.ssl_mode,
      .file_path = ds.file_path,
  };
  OX_ASSIGN_OR_RETURN_WRAP(std::shared_ptr<sql::Db> pool, manager.Get(ctx, config), "connect");
  return pool;
}

}  // namespace oxvane::datasource
