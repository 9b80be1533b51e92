// The one platform include: the real Windows headers on Windows, our POSIX
// stand-in for the same calls everywhere else (standin/, host builds only).
// Nothing outside src/platform/ knows which of the two it got.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
#include <sddl.h>
#include <share.h>
#include <fcntl.h>
#include <io.h>
// Certificates and Schannel, for the secure channel.
#include <wincrypt.h>
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <security.h>
#include <schannel.h>
#else
// The stand-in's declarations refuse to be included any other way.
#define NXR_PLATFORM_INCLUDE 1
#include "win32_standin.h"
#endif
