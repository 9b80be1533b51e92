/*
 * Runs the status command when the arguments ask for it, otherwise the service's main.
 */
#include "kestro/service.h"
#include "kestro/status_command.h"

int main(int argc, char** argv) {
    bool json = false;
    if (is_status_command(argc, argv, &json)) return status_command(json);
    return kestro_main(argc, argv);
}
