/*
 * Builds the process configuration from the env file and the environment, starting from the
 * defaults in ServerConfig. LoadConfig works in a fixed order: first the env file, so that its
 * variables are visible to the later reads, then the encryption key, then the single settings with
 * their range checks. The first bad value ends the reading with an error. Load wraps this for the
 * program start and turns that error into a logged message and the end of the process.
 */
#include "config/config.h"

#include <algorithm>

#include "config/encryption_key.h"
#include "config/env.h"
#include "config/module_dirs.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/envfile/envfile.h"

namespace oxvane::config {
namespace {

// Counted in bytes after trimming: 31 are refused, 32 pass.
constexpr size_t kMinMasterTokenLength = 32;

}  // namespace

void LoadDotEnv(const std::string& path) {
  // A failed read does not stop the start; the settings then come from the variables already
  // present and the defaults.
  Status s = envfile::Load(path);
  if (s.ok() || s.Is(envfile::kErrNotExist)) return;
  log::Printf("WARNING: could not read {}: {} (continuing without it)", path, s.message());
}

Result<std::string> LoadMasterToken() {
  std::string token(TrimSpace(GetEnv("MASTER_TOKEN", "")));
  // An empty token is let through because it means that no master token is set, which is different
  // from one that is too short.
  if (!token.empty() && token.size() < kMinMasterTokenLength) {
    return Errorf(
        "MASTER_TOKEN must be at least {} characters long (generate one with: openssl rand "
        "-base64 32)",
        kMinMasterTokenLength);
  }
  return token;
}

Result<ServerConfig> LoadConfig() {
  ServerConfig c;
  // Read before the file it names is loaded, so an ENV_FILE_PATH inside that file does not change
  // the path kept here.
  c.env_file_path = GetEnv("ENV_FILE_PATH", c.env_file_path);
  LoadDotEnv(c.env_file_path);

  OX_ASSIGN_OR_RETURN(EncryptionKey key, LoadEncryptionKey(c.env_file_path));
  c.enc_key = std::move(key.key);
  c.enc_key_is_fallback = key.is_fallback;

  c.port = GetEnv("PORT", c.port);
  c.meta_db_path = GetEnv("META_DB_PATH", c.meta_db_path);
  c.admin_email = GetEnv("ADMIN_EMAIL", "");
  c.admin_password = GetEnv("ADMIN_PASSWORD", "");
  OX_ASSIGN_OR_RETURN(c.install_manual, GetEnvBool("INSTALL_MANUAL", c.install_manual));
  OX_ASSIGN_OR_RETURN(c.install_demo, GetEnvBool("INSTALL_DEMO", c.install_demo));
  OX_ASSIGN_OR_RETURN(c.login_rate_limit, GetEnvInt("LOGIN_RATE_LIMIT", c.login_rate_limit));
  // The variable is a plain number of seconds, so the default goes in as its count, 300, and the
  // result is turned back into a duration.
  OX_ASSIGN_OR_RETURN(int64_t window,
                      GetEnvInt("LOGIN_RATE_WINDOW_SECONDS", c.login_rate_window.count()));
  c.login_rate_window = std::chrono::seconds(window);
  OX_ASSIGN_OR_RETURN(c.trust_proxy_headers,
                      GetEnvBool("TRUST_PROXY_HEADERS", c.trust_proxy_headers));
  OX_ASSIGN_OR_RETURN(c.max_connections, GetEnvInt("MAX_CONNECTIONS", c.max_connections));
  if (c.max_connections < 1) {
    return Errorf("MAX_CONNECTIONS must be at least 1, got {}", c.max_connections);
  }
  OX_ASSIGN_OR_RETURN(c.max_connections_per_address,
                      GetEnvInt("MAX_CONNECTIONS_PER_ADDRESS", c.max_connections_per_address));
  // Checked before the clamp below, so a zero or negative share is an error and not quietly
  // adjusted. With MAX_CONNECTIONS=100 and this variable unset, the default of 256 passes here and
  // is then lowered to 100.
  if (c.max_connections_per_address < 1) {
    return Errorf("MAX_CONNECTIONS_PER_ADDRESS must be at least 1, got {}",
                  c.max_connections_per_address);
  }
  // A share larger than the whole is the whole.
  c.max_connections_per_address = std::min(c.max_connections_per_address, c.max_connections);
  c.attachment_storage_dir = GetEnv("ATTACHMENT_STORAGE_DIR", c.attachment_storage_dir);
  c.sqlite_data_dir = GetEnv("SQLITE_DATA_DIR", c.sqlite_data_dir);
  OX_ASSIGN_OR_RETURN(c.max_upload_mb, GetEnvInt("MAX_UPLOAD_MB", c.max_upload_mb));
  if (c.max_upload_mb <= 0 || c.max_upload_mb > (int64_t{1} << 20)) {
    return Errorf("MAX_UPLOAD_MB must be between 1 and 1048576, got {}", c.max_upload_mb);
  }
  // Looked up once for the three module directories. It is empty when the executable's path cannot
  // be read, and ModuleDir then falls back to the relative defaults.
  const std::string installed_modules = InstalledModulesRoot();
  c.modules_dir = ModuleDir("MODULES_DIR", c.modules_dir, installed_modules);
  c.view_modules_dir = ModuleDir("VIEW_MODULES_DIR", c.view_modules_dir, installed_modules);
  c.endpoint_modules_dir =
      ModuleDir("ENDPOINT_MODULES_DIR", c.endpoint_modules_dir, installed_modules);
  c.scripts_dir = GetEnv("SCRIPTS_DIR", c.scripts_dir);
  c.document_templates_dir = GetEnv("DOCUMENT_TEMPLATES_DIR", c.document_templates_dir);
  OX_ASSIGN_OR_RETURN(c.open_browser, GetEnvBool("OPEN_BROWSER", c.open_browser));
  OX_ASSIGN_OR_RETURN(c.headless, GetEnvBool("HEADLESS", c.headless));
  OX_ASSIGN_OR_RETURN(c.master_token, LoadMasterToken());
  return c;
}

ServerConfig Load() {
  Result<ServerConfig> c = LoadConfig();
  // FatalLine ends the process, so the value is taken only from a successful result.
  if (!c.ok()) log::FatalLine(c.status().message());
  return std::move(c).value();
}

}  // namespace oxvane::config
