#pragma once

// Reading the configuration at start: the env file, the encryption key and the
// environment variables, in a fixed order so that the first bad value in that
// order is the one reported.
//
// Every function here may change the process environment (the env file's
// variables, a generated key): call them only at start, before other threads run.

#include <string>

#include "config/server_config.h"
#include "lib/base/result.h"

namespace oxvane::config {

// The configuration; on the first bad value logs its message and ends the
// process with status 1.
ServerConfig Load();

// What Load does, returning the first error instead of ending the process.
Result<ServerConfig> LoadConfig();

// Loads the env file at `path` (variables already present in the environment,
// even empty ones, are kept). A missing file is skipped silently; any other
// failure is logged as a warning and loads nothing.
void LoadDotEnv(const std::string& path);

// MASTER_TOKEN trimmed of surrounding white space; "" when unset or blank.
// Error: "MASTER_TOKEN must be at least 32 characters long (generate one with:
// openssl rand -base64 32)" for 1 to 31 bytes.
Result<std::string> LoadMasterToken();

}  // namespace oxvane::config
