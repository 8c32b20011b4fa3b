// A host program that exports no GetJob_: loads the library named on the
// command line, calls Monitoring(1) and prints its result.
#include "kv/program_info.h"
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (kv::answeredHelpOrVersion(argc, argv, "dellisor_no_callback_host",
                                  "usage: dellisor_no_callback_host LIBRARY\n"
    "A host without GetJob_: loads LIBRARY, calls Monitoring(1), prints the result.\n"))
        return 0;
    if (argc != 2)
        return 2;
    void* lib = dlopen(argv[1], RTLD_NOW);
    auto monitoring = lib ? reinterpret_cast<int (*)(int)>(dlsym(lib, "_Z10Monitoringi")) : nullptr;
    if (!monitoring) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    std::printf("%d\n", monitoring(1));
    return 0;
}
