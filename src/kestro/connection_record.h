// The record a listener holds by value and every imported device copies.
#pragma once

#include "platform/win32.h"

struct ConnectionRecord {
    SOCKET socket;  // the connection the devices of one announcement share
};
