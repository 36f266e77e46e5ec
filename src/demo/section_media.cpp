#include "demo/seeder.h"

namespace oxvane::demo {

// The media and files of the demo workspace; not built yet, so the section only
// prints its heading.
void Seeder::SeedMedia() {}

}  // namespace oxvane::demo
