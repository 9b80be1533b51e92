/*
 * Hands the status command to its own handler and everything else to kestro_main.
 */
#include "kestro/service_host/service.h"
#include "status/status_command.h"

int main(int argc, char** argv) {
    bool json = false;
    if (is_status_command(argc, argv, &json)) return status_command(json);
    return kestro_main(argc, argv);
}
