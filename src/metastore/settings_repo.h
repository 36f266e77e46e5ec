#pragma once

// Until every includer names the repository it uses.
#include "metastore/admin_ui_settings_repo.h"
#include "metastore/manual_bootstrap_repo.h"
#include "metastore/project_settings_repo.h"
#include "metastore/security_settings_repo.h"
