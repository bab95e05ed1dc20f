// Opens each library named on the command line by bare file name, the way the
// registries do, with every symbol bound now. Exit status 0 when all open.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (dlopen(argv[i], RTLD_NOW | RTLD_LOCAL) == nullptr) {
      std::printf("cannot open %s: %s\n", argv[i], dlerror());
      status = 1;
    }
  }
  std::fflush(stdout);
  return status;
}
