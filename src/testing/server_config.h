#ifndef OXVANE_TESTING_SERVER_CONFIG_H_
#define OXVANE_TESTING_SERVER_CONFIG_H_

#include <string>

#include "config/server_config.h"
#include "testing/temp_dir.h"

namespace oxvane::testing {

// A configuration whose every file and directory lies in `dir` (none of the
// module directories exist until a test makes them), with a fixed instance
// key: the composition root as tests and benchmarks build it.
inline config::ServerConfig ServerConfigIn(const TempDir& dir) {
  config::ServerConfig cfg;
  cfg.meta_db_path = dir.File("meta.db");
  cfg.enc_key = std::string(32, 'k');
  cfg.sqlite_data_dir = dir.File("sqlite");
  cfg.attachment_storage_dir = dir.File("attachments");
  cfg.scripts_dir = dir.File("scripts");
  cfg.document_templates_dir = dir.File("templates");
  cfg.modules_dir = dir.File("field_types");
  cfg.view_modules_dir = dir.File("views");
  cfg.endpoint_modules_dir = dir.File("endpoints");
  return cfg;
}

}  // namespace oxvane::testing

#endif  // OXVANE_TESTING_SERVER_CONFIG_H_
