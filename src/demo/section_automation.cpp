#include "demo/seeder.h"

namespace oxvane::demo {

// The scripts, endpoints, hooks, snippets and the invoice template of the demo workspace; not built
// yet, so the section only prints its heading.
void Seeder::SeedAutomation() {}

}  // namespace oxvane::demo
