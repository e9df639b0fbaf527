// Allocates Roles ids from a database file on several threads and prints each id on a line, so that a
// test can run it as a second process. Arguments: database file, threads, allocations per thread.
// Exit status 1 when an allocation failed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "database/tests/id_allocation.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <database> <threads> <allocations>\n", argv[0]);
    return 2;
  }
  const std::u16string path = kes::text::toUtf16(argv[1]);
  const std::vector<std::int32_t> ids = KestravaDL::testing::AllocateIds(path, std::atoi(argv[2]), std::atoi(argv[3]));
  for (std::int32_t id : ids) std::printf("%d\n", id);
  return ids.size() == static_cast<std::size_t>(std::atoi(argv[2]) * std::atoi(argv[3])) ? 0 : 1;
}
