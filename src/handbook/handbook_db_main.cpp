// Build step: reads the handbook sources and writes the database the server
// embeds.
//
//   oxvane_handbook_db <handbook source dir> <output file>

#include <cstdio>
#include <string>

#include "handbook/build_db.h"
#include "handbook/source.h"

int main(int argc, char** argv) {
  using namespace oxvane;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <handbook source dir> <output file>\n", argv[0]);
    return 2;
  }
  Result<handbook::Sources> sources = handbook::ReadSources(argv[1]);
  Status st = sources.ok() ? handbook::BuildDatabase(*sources, argv[2]) : sources.status();
  if (!st.ok()) {
    std::fprintf(stderr, "handbook: %s\n", st.message().c_str());
    return 1;
  }
  return 0;
}
