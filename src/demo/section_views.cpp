#include "demo/seeder.h"

namespace oxvane::demo {

// The saved views of the demo workspace; not built yet, so the section only
// prints its heading.
void Seeder::SeedViews() {}

}  // namespace oxvane::demo
