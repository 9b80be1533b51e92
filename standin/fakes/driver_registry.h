// How CreateFileA reaches a scripted driver registered under a path.
#pragma once

#include "standin/win32/kernel_objects.h"
#include "standin/fakes/standin_control.h"

#include <string>

namespace standin {

// A new driver handle's object when `path` names a scripted driver, else null.
// The driver records what the open asked for.
std::shared_ptr<KernelObject> open_scripted_driver(const std::string& path, const ScriptedDriver::Open& open);

}  // namespace standin
