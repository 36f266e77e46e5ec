#include "demo/seeder.h"

namespace oxvane::demo {

// The records and activity records of the demo workspace; not built yet, so the section only
// prints its heading.
void Seeder::SeedRecords() {}

}  // namespace oxvane::demo
