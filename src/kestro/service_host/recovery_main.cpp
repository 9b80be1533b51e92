// nxrrecovery SERVICE: sets the service's failure actions (kestro/service_host/recovery.h). Run by the
// Windows Installer package once it has registered the service; the package fails, and
// rolls back, when this exits non-zero. Exit status: 0, or the system error code.
#include "kestro/service_host/recovery.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("Use: nxrrecovery SERVICE\n", stderr);
        return ERROR_INVALID_PARAMETER;
    }
    DWORD error = set_recovery_actions(argv[1]);
    if (error != ERROR_SUCCESS) {
        std::fprintf(stderr, "nxrrecovery: the failure actions of %s were not set, error %lu\n", argv[1],
                     (unsigned long)error);
        return (int)error;
    }
    std::printf("nxrrecovery: %s restarts after 5 s, 5 s, then 60 s; the count starts again after a day\n",
                argv[1]);
    return 0;
}
