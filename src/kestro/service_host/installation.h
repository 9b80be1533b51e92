// The "install" and "uninstall" commands: the service's entry in the Service
// Control Manager's database, with the outcome printed on standard output.
#pragma once

constexpr const char* kServiceDisplayName = "NXR USB Redirect";

bool install_service();    // true when installed or already present
bool uninstall_service();  // true when deleted
