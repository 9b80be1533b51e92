// How CreateFileA reaches a scripted driver registered under a path.
#pragma once

#include "platform/posix/kernel_objects.h"

#include <string>

namespace standin {

// A new driver handle's object when `path` names a scripted driver, else null.
std::shared_ptr<KernelObject> open_scripted_driver(const std::string& path);

}  // namespace standin
