#include "demo/seeder.h"

namespace oxvane::demo {

// The spot checks of the finished workspace of the demo workspace; not built yet, so the section
// only prints its heading.
void Seeder::SpotChecks() {}

}  // namespace oxvane::demo
