#include "datasource/open_pool.h"

#include <charconv>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/crypto/secret.h"

namespace oxvane::datasource {

Result<std::shared_ptr<const metastore::DataSource>> LoadDataSource(const Context& ctx,
                                                                    metastore::DataSourceRepo& repo,
                                                                    std::string_view id) {
  OX_ASSIGN_OR_RETURN_WRAP(std::shared_ptr<const metastore::DataSource> ds, repo.Find(ctx, id),
                           "lookup data source");
  if (!ds) return Status::Of(metastore::kErrDataSourceNotFound);
  return ds;
}

std::string StoredSettings(const metastore::DataSource& ds, std::string_view enc_key) {
  std::string out;
  out.reserve(96 + ds.id.size() + ds.host.size() + ds.database.size() + ds.username.size() +
              ds.encrypted_password.size() + ds.ssl_mode.size() + ds.file_path.size());
  // Each field with its length first, so that no two records give one text.
  auto add = [&out](std::string_view field) {
    fmt::format_to(std::back_inserter(out), "{}:", field.size());
    out += field;
  };
  auto add_number = [&add](auto n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    add(std::string_view(digits, static_cast<size_t>(end - digits)));
  };
  add(ds.id);
  add(ds.db_type.text());
  add(ds.host);
  add_number(ds.port);
  add(ds.database);
  add(ds.username);
  add(ds.encrypted_password);
  add(ds.ssl_mode);
  add(ds.file_path);
  // A sealed password opens only under its own key: with another key the
  // decryption would fail, so the key takes part (as a digest, not in clear).
  add_number(std::hash<std::string_view>{}(enc_key));
  return out;
}

Result<std::shared_ptr<sql::Db>> OpenPool(const Context& ctx, Manager& manager,
                                          std::string_view enc_key,
                                          const metastore::DataSource& ds) {
  std::string stored = StoredSettings(ds, enc_key);
  // The usual case: the pool is open and the record has not changed since, so
  // decrypting would give the password that pool already has.
  if (std::shared_ptr<sql::Db> open = manager.FindOpen(ds.id, stored)) return open;
  OX_ASSIGN_OR_RETURN_WRAP(std::string password,
                           crypto::DecryptSecret(enc_key, ds.encrypted_password),
                           "decrypt password");
  Config config{
      .id = ds.id,
      .db_type = std::string(ds.db_type.text()),
      .host = ds.host,
      .port = static_cast<int>(ds.port),
      .database = ds.database,
      .username = ds.username,
      .password = std::move(password),
      .ssl_mode = ds.ssl_mode,
      .file_path = ds.file_path,
      .stored = std::move(stored),
  };
  OX_ASSIGN_OR_RETURN_WRAP(std::shared_ptr<sql::Db> pool, manager.Get(ctx, config), "connect");
  return pool;
}

}  // namespace oxvane::datasource
