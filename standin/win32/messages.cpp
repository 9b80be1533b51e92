// System message texts for the error codes the service meets.
#include "standin/win32/kernel_objects.h"

#include <cstdlib>
#include <cstring>

namespace {

// Pairs an error code with its text; FormatMessageA searches kMessages from start to end for the
// requested code.
struct Message {
    DWORD code;
    const char* text;
};

// Worded in the system's manner; each ends with the system's own line end.
const Message kMessages[] = {
    {0, "The operation completed successfully.\r\n"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
    {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
    {WSAEINVAL, "An invalid argument was supplied.\r\n"},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket.\r\n"},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host machine.\r\n"},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host.\r\n"},
    {WSAENOTCONN, "A request to send or receive data was disallowed because the socket is not connected.\r\n"},
    {WSAESHUTDOWN, "A request to send or receive data was disallowed because the socket had already been shut down in that direction by a previous shutdown call.\r\n"},
    {WSAETIMEDOUT, "A connection attempt failed because the connected party did not properly respond after a period of time.\r\n"},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it.\r\n"},
    {WSANOTINITIALISED, "Either the application has not called WSAStartup, or WSAStartup failed.\r\n"},
};

}  // namespace

using namespace standin;

// Returns the text's length without its terminating NUL. With FORMAT_MESSAGE_ALLOCATE_BUFFER,
// `buffer` is really a char** that receives a malloc'd copy for LocalFree to release. Otherwise
// `size` must leave room for the NUL: "Access is denied.\r\n" is 19 characters, so it needs a size
// of at least 20 and returns 19. The source, language and argument parameters are not read.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD code, DWORD, LPSTR buffer, DWORD size, va_list*) {
    DWORD error;
    // enter() lets a test make this call fail, and the error it reports becomes the last error.
    if (enter("FormatMessageA", &error)) {
        set_error(error);
        return 0;
    }
    const char* text = nullptr;
    // There is no break, so if several entries matched, the last one would win.
    for (const Message& m : kMessages)
        if (m.code == code) text = m.text;
    // An unknown code and a call without FORMAT_MESSAGE_FROM_SYSTEM both give the same error.
    if (text == nullptr || !(flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
        set_error(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    size_t length = std::strlen(text);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char* block = static_cast<char*>(std::malloc(length + 1));
        if (block == nullptr) {
            set_error(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, text, length + 1);
        *reinterpret_cast<char**>(buffer) = block;
    } else {
        // A size equal to the length fails, because the NUL must fit as well.
        if (size <= length) {
            set_error(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, text, length + 1);
    }
    return (DWORD)length;
}

// Releases the malloc'd blocks that FormatMessageA and
// ConvertStringSecurityDescriptorToSecurityDescriptorA hand out, and always returns null.
HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}
