#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace oxvane::config {

// The configuration of one process, built once at start by Load and handed by
// value to the composition root; nothing changes it afterwards.
//
// `enc_key` and `master_token` are secrets: never log or answer them.
struct ServerConfig {
  // The env file (ENV_FILE_PATH): read before the file is loaded, and named
  // again by the backup of a data source's instance files.
  std::string env_file_path = ".env";
  std::string port = "8080";
  std::string meta_db_path = "./data/oxvane.db";
  std::string enc_key;               // 32 bytes: the AES-256 key for stored secrets
  bool enc_key_is_fallback = false;  // the key is the digest of the built-in fallback text
  std::string admin_email;
  std::string admin_password;
  bool install_manual = true;
  bool install_demo = false;
  int64_t login_rate_limit = 10;
  std::chrono::seconds login_rate_window{300};
  bool trust_proxy_headers = false;
  int64_t max_connections = 4096;  // connections served at once; more are answered 503
  // Of those, the most one client address may hold (behind a trusted proxy:
  // requests in flight per forwarded address); at most max_connections.
  int64_t max_connections_per_address = 256;
  std::string attachment_storage_dir = "./data/attachments";
  std::string sqlite_data_dir = "./data/sqlite";
  // Largest SQL or CSV file an import accepts (MAX_UPLOAD_MB).
  int64_t max_upload_mb = 200;
  // The module directories: when their variables are unset and these are
  // missing, the installed ones beside the binary (config/module_dirs.h).
  std::string modules_dir = "./modules/field_types";
  std::string view_modules_dir = "./modules/views";
  std::string endpoint_modules_dir = "./modules/endpoints";
  std::string scripts_dir = "./data/scripts";
  std::string document_templates_dir = "./data/document-templates";
  bool open_browser = false;
  bool headless = false;
  std::string master_token;  // empty: no master token
};

}  // namespace oxvane::config
