// kesconsole: the command-line host that loads Scopewright and runs scope actions from ".ksa" files.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("kesconsole %s (Kestrava)\n", KES_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: kesconsole --version\n");
  return 87;
}
