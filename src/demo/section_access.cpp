#include "demo/seeder.h"

namespace oxvane::demo {

// The groups and their table permissions of the demo workspace; not built yet, so the section only
// prints its heading.
void Seeder::SeedAccess() {}

}  // namespace oxvane::demo
