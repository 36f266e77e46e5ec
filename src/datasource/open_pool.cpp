#include "datasource/open_pool.h"

#include <string>
#include <utility>

#include "lib/crypto/secret.h"

namespace oxvane::datasource {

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
