#include "demo/seeder.h"

namespace oxvane::demo {

void Seeder::EnsureSchema() {}

}  // namespace oxvane::demo
