// The POSIX stand-in for the Win32 and Windows Sockets calls the service makes.
//
// Declarations carry the platform's names, types, constants and semantics as
// the service relies on them; the implementations (standin/win32/*.cpp, and the
// fakes in standin/fakes/) are ours, built on POSIX. Test controls live in
// standin/fakes/standin_control.h.
//
// This header deliberately does not include the POSIX socket headers: the
// socket calls below share their names with POSIX ones but take Windows types.
#pragma once

#ifndef NXR_PLATFORM_INCLUDE
#error "the platform comes through platform/win32.h"
#endif

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/types.h>  // u_char, u_short, u_long (the POSIX ones)

// ---- basic types --------------------------------------------------------------
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef unsigned int UINT;
typedef int INT;
typedef int BOOL;
typedef char CHAR;
typedef uintptr_t UINT_PTR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef void* HANDLE;
typedef void* HMODULE;
typedef void* HLOCAL;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef DWORD* LPDWORD;
typedef BOOL* LPBOOL;
typedef UINT_PTR SOCKET;

#define WINAPI
#define CALLBACK
#define TRUE 1
#define FALSE 0

#define MAKEWORD(low, high) ((WORD)(((BYTE)((low) & 0xff)) | (((WORD)((BYTE)((high) & 0xff))) << 8)))
#define LOBYTE(w) ((BYTE)(((DWORD)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD)(w)) >> 8) & 0xff))

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu

// ---- error codes ----------------------------------------------------------------
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_LEVEL 124L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072L
#define ERROR_SERVICE_EXISTS 1073L
#define ERROR_NOT_FOUND 1168L
#define ERROR_INVALID_DATA 13L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_MORE_DATA 234L
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_BAD_PIPE 230L
#define ERROR_PIPE_BUSY 231L
#define ERROR_NO_DATA 232L
#define ERROR_PIPE_NOT_CONNECTED 233L
#define ERROR_PIPE_CONNECTED 535L
#define ERROR_PIPE_LISTENING 536L
#define ERROR_INVALID_SECURITY_DESCR 1338L
#define ERROR_INVALID_NAME 123L
#define ERROR_UNKNOWN_REVISION 1305L

// ---- kernel objects: events, waits, threads ------------------------------------
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define EVENT_MODIFY_STATE 0x0002u
#define SYNCHRONIZE 0x00100000u
#define EVENT_ALL_ACCESS 0x001F0003u
#define STILL_ACTIVE 259u

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCSTR name);
HANDLE OpenEventA(DWORD desired_access, BOOL inherit_handle, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL CloseHandle(HANDLE object);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start_address,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
void Sleep(DWORD milliseconds);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
DWORD GetLastError();
void SetLastError(DWORD error);

// ---- files ------------------------------------------------------------------------
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MAX_PATH 260

#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
typedef FILETIME* LPFILETIME;

// Paths use backslashes as on Windows; the stand-in maps each backslash to a
// slash on the host file system.
DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size);
HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file);
DWORD GetFileSize(HANDLE file, LPDWORD file_size_high);
BOOL MoveFileExA(LPCSTR existing_file_name, LPCSTR new_file_name, DWORD flags);
BOOL DeleteFileA(LPCSTR file_name);
FILE* _fsopen(const char* file_name, const char* mode, int share_flag);

// The C runtime's translation mode of a stream. POSIX streams never translate
// line ends, so every stream is binary already.
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000
int _fileno(FILE* stream);
int _setmode(int fd, int mode);  // the previous mode: always _O_BINARY here

// ---- overlapped and device I/O ---------------------------------------------------
// Works on files opened by CreateFileA, on sockets (a SOCKET is a handle) and on
// the virtual host-controller driver. Starting a request resets its event; a
// request that completes at once returns TRUE and still signals the event; a
// pending one returns FALSE with ERROR_IO_PENDING and signals on completion.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        LPVOID Pointer;
    };
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written, LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes_transferred, BOOL wait);
// Windows' macro reads Internal, which the system writes when the request
// ends; here another thread writes it under the stand-in's lock, so this
// takes the lock. Not a call the stand-in counts or fails.
BOOL HasOverlappedIoCompleted(const OVERLAPPED* overlapped);
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);  // null: every request of the handle
BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_buffer_size, LPVOID out_buffer,
                     DWORD out_buffer_size, LPDWORD bytes_returned, LPOVERLAPPED overlapped);

#define FILE_DEVICE_BUS_EXTENDER 0x0000002A
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define CTL_CODE(device_type, function, method, access) \
    (((DWORD)(device_type) << 16) | ((DWORD)(access) << 14) | ((DWORD)(function) << 2) | (DWORD)(method))

// ---- named pipes ----------------------------------------------------------------
// Byte-mode pipes between threads of this process: each instance is one end of a
// connected pair of local stream sockets once a client opens the name with
// CreateFileA("\\\\.\\pipe\\NAME"), so ReadFile, WriteFile, CancelIoEx and
// GetOverlappedResult work on either end as on sockets. A read at the end of the
// stream fails with ERROR_BROKEN_PIPE, a write to a closed peer with ERROR_NO_DATA.
// Client handles are always overlapped-capable. Message mode is not supported.
#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u
#define PIPE_UNLIMITED_INSTANCES 255u
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu
// CreateFileA's quality of service for a pipe client: what the server may do as it.
#define SECURITY_SQOS_PRESENT 0x00100000u
#define SECURITY_IDENTIFICATION 0x00010000u

HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD out_buffer_size,
                        DWORD in_buffer_size, DWORD default_timeout_ms, LPSECURITY_ATTRIBUTES attributes);
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout_ms);
// The process that created the pipe instance `pipe` is connected to (a client's
// handle) or is (a server's handle).
BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* server_process_id);

// Security descriptors in their string form (SDDL). The stand-in keeps the
// string itself as the descriptor, in a block for LocalFree; it checks the
// form (an owner, group, DACL or SACL part of known SIDs and ACE types), not
// the meaning.
typedef void* PSECURITY_DESCRIPTOR;
typedef ULONG* PULONG;
#define SDDL_REVISION_1 1u
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR string, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size);

// ---- SetupAPI: device interfaces -----------------------------------------------
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef void* HDEVINFO;
typedef void* HWND;
typedef const char* PCSTR;
typedef BYTE* PBYTE;
typedef DWORD* PDWORD;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
// As on Windows, cbSize must be sizeof this fixed part (the path follows it).
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;
typedef SP_DEVICE_INTERFACE_DATA* PSP_DEVICE_INTERFACE_DATA;
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_A* PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

#define DIGCF_PRESENT 0x00000002u
#define DIGCF_DEVICEINTERFACE 0x00000010u
#define SPDRP_HARDWAREID 0x00000001u

HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, PCSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD member_index, PSP_DEVINFO_DATA device_info);
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device_info, DWORD property,
                                       PDWORD property_type, PBYTE buffer, DWORD buffer_size, PDWORD required_size);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device_info, const GUID* interface_class_guid,
                                 DWORD member_index, PSP_DEVICE_INTERFACE_DATA interface_data);
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interface_data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detail_size,
                                      PDWORD required_size, PSP_DEVINFO_DATA device_info);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
void GetSystemTimeAsFileTime(LPFILETIME system_time_as_file_time);

int lstrcmpiA(LPCSTR string1, LPCSTR string2);

// ---- system messages ------------------------------------------------------------
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(primary, sub) ((((WORD)(sub)) << 10) | (WORD)(primary))

// The system's text for an error code, ending with "\r\n" as Windows' texts do.
// With FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` receives a block for LocalFree.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer, DWORD size,
                     va_list* arguments);
HLOCAL LocalFree(HLOCAL memory);

// ---- Windows Sockets ------------------------------------------------------------
#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
};
typedef WSADATA* LPWSADATA;

#define INVALID_SOCKET (~(SOCKET)0)
#define SOCKET_ERROR (-1)

#define AF_UNSPEC 0
#define AF_INET 2
#define SOCK_STREAM 1
#define IPPROTO_TCP 6
#define AI_PASSIVE 0x00000001
#define INADDR_ANY 0x00000000u
#define INADDR_LOOPBACK 0x7f000001u
#define SOL_SOCKET 0xffff
#define SO_REUSEADDR 0x0004
// No other socket may bind the port on any address while this one holds it
// (set before bind; it cannot be combined with SO_REUSEADDR).
#define SO_EXCLUSIVEADDRUSE ((int)(~SO_REUSEADDR))
#define SO_KEEPALIVE 0x0008
#define SO_LINGER 0x0080
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define TCP_NODELAY 0x0001
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#define SOMAXCONN 0x7fffffff
#define POLLERR 0x0001
#define POLLHUP 0x0002
#define POLLNVAL 0x0004
#define POLLWRNORM 0x0010
#define POLLRDNORM 0x0100
#define SIO_KEEPALIVE_VALS 0x98000004u

#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAENOTSOCK 10038
#define WSAEMSGSIZE 10040
#define WSAENOPROTOOPT 10042
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSATYPE_NOT_FOUND 10109
#define WSAHOST_NOT_FOUND 11001

struct in_addr {
    uint32_t s_addr;  // network byte order
};
struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};
struct sockaddr_in {
    short sin_family;
    u_short sin_port;  // network byte order
    struct in_addr sin_addr;
    char sin_zero[8];
};
struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    struct sockaddr* ai_addr;
    struct addrinfo* ai_next;
};
typedef struct addrinfo ADDRINFOA;
typedef ADDRINFOA* PADDRINFOA;
struct linger {
    u_short l_onoff;
    u_short l_linger;
};
typedef struct pollfd_ws {
    SOCKET fd;
    short events;
    short revents;
} WSAPOLLFD;
typedef WSAPOLLFD* LPWSAPOLLFD;
struct tcp_keepalive {
    ULONG onoff;
    ULONG keepalivetime;      // ms of idleness before the first probe
    ULONG keepaliveinterval;  // ms between unanswered probes
};
typedef OVERLAPPED* LPWSAOVERLAPPED;
typedef void(CALLBACK* LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD transferred,
                                                            LPWSAOVERLAPPED overlapped, DWORD flags);

typedef struct _WSABUF {
    ULONG len;
    CHAR* buf;
} WSABUF, *LPWSABUF;
#define WSA_IO_PENDING ERROR_IO_PENDING
#define WSA_IO_INCOMPLETE ERROR_IO_INCOMPLETE

int WSAStartup(WORD version_requested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

int getaddrinfo(const char* node_name, const char* service_name, const struct addrinfo* hints,
                struct addrinfo** result);
void freeaddrinfo(struct addrinfo* list);
SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const struct sockaddr* name, int name_length);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, struct sockaddr* address, int* address_length);
int connect(SOCKET s, const struct sockaddr* name, int name_length);
int closesocket(SOCKET s);
int shutdown(SOCKET s, int how);
int send(SOCKET s, const char* buffer, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
int setsockopt(SOCKET s, int level, int option_name, const char* option_value, int option_length);
int getsockname(SOCKET s, struct sockaddr* name, int* name_length);
int getpeername(SOCKET s, struct sockaddr* name, int* name_length);
int WSAPoll(LPWSAPOLLFD fds, ULONG count, INT timeout_ms);
// One buffer, no flags, no completion routine: what the service uses. An
// overlapped request ends as ReadFile's and WriteFile's do on a socket.
int WSASend(SOCKET s, LPWSABUF buffers, DWORD buffer_count, LPDWORD bytes_sent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion_routine);
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD buffer_count, LPDWORD bytes_received, LPDWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion_routine);
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, LPDWORD bytes_transferred, BOOL wait,
                            LPDWORD flags);
// Only SIO_KEEPALIVE_VALS, without overlapped completion.
int WSAIoctl(SOCKET s, DWORD control_code, LPVOID in_buffer, DWORD in_length, LPVOID out_buffer,
             DWORD out_length, LPDWORD bytes_returned, LPWSAOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE completion_routine);

inline uint16_t htons(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
inline uint16_t ntohs(uint16_t v) { return htons(v); }
inline uint32_t htonl(uint32_t v) {
    return ((v & 0xffu) << 24) | ((v & 0xff00u) << 8) | ((v >> 8) & 0xff00u) | (v >> 24);
}
inline uint32_t ntohl(uint32_t v) { return htonl(v); }

// ---- Service Control Manager ------------------------------------------------
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u
#define SERVICE_WIN32 0x00000030u
#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u
#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u
#define SERVICE_ACCEPT_SESSIONCHANGE 0x00000080u
#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u
#define SERVICE_CONTROL_PARAMCHANGE 0x00000006u
#define SERVICE_CONTROL_SESSIONCHANGE 0x0000000Eu

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;
typedef struct standin_service_status_handle* SERVICE_STATUS_HANDLE;

typedef void(WINAPI* LPSERVICE_MAIN_FUNCTIONA)(DWORD argc, LPSTR* argv);
typedef DWORD(WINAPI* LPHANDLER_FUNCTION_EX)(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
struct SERVICE_TABLE_ENTRYA {
    LPSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* service_start_table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR service_name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status_handle, LPSERVICE_STATUS status);

// ---- Service Control Manager database (install and uninstall) ----------------
typedef struct standin_sc_handle* SC_HANDLE;

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_ALL_ACCESS 0x000F01FFu
#define DELETE 0x00010000u
#define SERVICE_BOOT_START 0x00000000u
#define SERVICE_SYSTEM_START 0x00000001u
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_DISABLED 0x00000004u
#define SERVICE_ERROR_IGNORE 0x00000000u
#define SERVICE_ERROR_NORMAL 0x00000001u
#define SERVICE_CONFIG_DESCRIPTION 1u

#define SERVICE_CONFIG_FAILURE_ACTIONS 2u

struct SERVICE_DESCRIPTIONA {
    LPSTR lpDescription;
};

enum SC_ACTION_TYPE { SC_ACTION_NONE = 0, SC_ACTION_RESTART = 1, SC_ACTION_REBOOT = 2, SC_ACTION_RUN_COMMAND = 3 };
struct SC_ACTION {
    SC_ACTION_TYPE Type;
    DWORD Delay;
};
struct SERVICE_FAILURE_ACTIONSA {
    DWORD dwResetPeriod;
    LPSTR lpRebootMsg;
    LPSTR lpCommand;
    DWORD cActions;
    SC_ACTION* lpsaActions;
};

SC_HANDLE OpenSCManagerA(LPCSTR machine_name, LPCSTR database_name, DWORD desired_access);
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR service_name, LPCSTR display_name, DWORD desired_access,
                         DWORD service_type, DWORD start_type, DWORD error_control, LPCSTR binary_path_name,
                         LPCSTR load_order_group, LPDWORD tag_id, LPCSTR dependencies, LPCSTR service_start_name,
                         LPCSTR password);
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD info_level, LPVOID info);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR service_name, DWORD desired_access);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };
struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;  // the service's process; 0 while it is stopped
    DWORD dwServiceFlags;
};
typedef SERVICE_STATUS_PROCESS* LPSERVICE_STATUS_PROCESS;
// SC_STATUS_PROCESS_INFO only: a SERVICE_STATUS_PROCESS in `buffer`; a smaller
// buffer fails with ERROR_INSUFFICIENT_BUFFER and *bytes_needed set.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE info_level, BYTE* buffer, DWORD buffer_size,
                          LPDWORD bytes_needed);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE object);

// ---- Registry (the administrator's policy) -----------------------------------
typedef struct standin_hkey* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;
typedef BYTE* LPBYTE;
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_WRITE 0x20006u
#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u
#define KEY_NOTIFY 0x0010u
#define KEY_READ 0x20019u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_NOTIFY_CHANGE_NAME 0x00000001u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002u
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004u
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008u
#define ERROR_KEY_DELETED 1018L

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size);
LSTATUS RegCloseKey(HKEY key);
// One notification per call: `event` is signalled once when a value of the key
// is set or deleted (REG_NOTIFY_CHANGE_LAST_SET), a subkey is created or
// deleted (REG_NOTIFY_CHANGE_NAME), within its subtree when `watch_subtree`, or
// when the key itself is deleted or its handle closed; then the call must be
// made again. Only asynchronous calls (with an event) are supported.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watch_subtree, DWORD notify_filter, HANDLE event, BOOL asynchronous);
// The writes an installer makes: a key created with its ancestors, a value
// set, a key deleted with everything below it.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR class_name, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);
LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data, DWORD data_size);
LSTATUS RegDeleteTreeA(HKEY key, LPCSTR sub_key);

// ---- Event log -----------------------------------------------------------------
#define EVENTLOG_SUCCESS 0x0000u
#define EVENTLOG_ERROR_TYPE 0x0001u
#define EVENTLOG_WARNING_TYPE 0x0002u
#define EVENTLOG_INFORMATION_TYPE 0x0004u
typedef void* PSID;

// A source of events in the local Application log; the stand-in records each
// event written (standin_control.h) and keeps no log of its own.
HANDLE RegisterEventSourceA(LPCSTR server_name, LPCSTR source_name);
BOOL DeregisterEventSource(HANDLE event_log);
BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid, WORD string_count,
                  DWORD data_size, LPCSTR* strings, LPVOID raw_data);

// ---- Certificates (crypt32) ------------------------------------------------------
// Certificate stores and contexts as the secure channel uses them: the local
// machine's Personal store ("My", filled by a test control), in-memory stores
// of what a TLS peer sent, and the chain built from a certificate. A context
// keeps its store alive until both are released, as on Windows.
typedef wchar_t WCHAR;
typedef const WCHAR* LPCWSTR;
typedef void* HCERTSTORE;
typedef HANDLE HCERTCHAINENGINE;
typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef unsigned int ALG_ID;

struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
typedef CRYPT_INTEGER_BLOB CRYPT_HASH_BLOB;
typedef CRYPT_INTEGER_BLOB CERT_NAME_BLOB;
typedef CRYPT_INTEGER_BLOB CRYPT_OBJID_BLOB;
typedef CERT_NAME_BLOB* PCERT_NAME_BLOB;

struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};
struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};
struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
struct CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
};
// The stand-in fills SerialNumber, Issuer, NotBefore, NotAfter and Subject (the
// DER of the names); the other members are empty.
struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    CERT_EXTENSION* rgExtension;
};
typedef CERT_INFO* PCERT_INFO;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)9)
#define CERT_SYSTEM_STORE_LOCATION_SHIFT 16
#define CERT_SYSTEM_STORE_LOCAL_MACHINE_ID 2u
#define CERT_SYSTEM_STORE_LOCAL_MACHINE (CERT_SYSTEM_STORE_LOCAL_MACHINE_ID << CERT_SYSTEM_STORE_LOCATION_SHIFT)
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000u
#define CERT_STORE_READONLY_FLAG 0x00008000u
#define CERT_FIND_SHA1_HASH 0x00010000u

#define CERT_SHA1_HASH_PROP_ID 3u
#define CERT_KEY_PROV_INFO_PROP_ID 2u
#define CALG_SHA1 0x00008004u
#define CALG_SHA_256 0x0000800cu
#define CALG_SHA_384 0x0000800du
#define CALG_AES_128 0x0000660eu
#define CALG_AES_256 0x00006610u
#define CALG_ECDH_EPHEM 0x0000ae06u
#define CERT_X500_NAME_STR 3u

#define CRYPT_E_NOT_FOUND ((DWORD)0x80092004u)

// Only the local machine's "My", "Root" and "CA" stores (CERT_STORE_PROV_SYSTEM_A,
// with CERT_SYSTEM_STORE_LOCAL_MACHINE) open; every other one fails with
// ERROR_FILE_NOT_FOUND. Changes to them are the test control's alone.
HCERTSTORE CertOpenStore(LPCSTR store_provider, DWORD encoding_type, HCRYPTPROV_LEGACY crypt_prov, DWORD flags,
                         const void* para);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
// Only CERT_FIND_SHA1_HASH (a CRYPT_HASH_BLOB of 20 bytes); the context found
// is released with CertFreeCertificateContext. None: NULL and CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding_type, DWORD find_flags, DWORD find_type,
                                          const void* find_para, PCCERT_CONTEXT previous);
// The store's certificates in turn: `previous` (released here) NULL for the
// first; NULL and CRYPT_E_NOT_FOUND after the last.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
#define CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT 2u
#define CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT 2u
// Only a certificate context as subject and one as issuer: whether the
// subject's signature verifies with the issuer's public key (NTE_BAD_SIGNATURE
// when it does not).
BOOL CryptVerifyCertificateSignatureEx(HCRYPTPROV_LEGACY crypt_prov, DWORD encoding_type, DWORD subject_type,
                                       void* subject, DWORD issuer_type, void* issuer, DWORD flags, void* extra);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
// CERT_SHA1_HASH_PROP_ID, and whether CERT_KEY_PROV_INFO_PROP_ID is there (a
// size query, data NULL: TRUE when the certificate came with its private key).
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop_id, void* data, DWORD* size);
// CALG_SHA1 and CALG_SHA_256 over the encoded certificate.
BOOL CryptHashCertificate(HCRYPTPROV_LEGACY crypt_prov, ALG_ID algorithm, DWORD flags, const BYTE* encoded,
                          DWORD encoded_size, BYTE* hash, DWORD* hash_size);
// The name's attributes as "CN=..., O=...", most specific first. Returns the
// characters needed with the terminating NUL (1 for an empty name); with a
// buffer, writes as much as fits, NUL-terminated.
DWORD CertNameToStrA(DWORD encoding_type, PCERT_NAME_BLOB name, DWORD string_type, LPSTR text, DWORD text_size);

// ---- Certificate chains -----------------------------------------------------------
#define CERT_TRUST_NO_ERROR 0x00000000u
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001u
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008u
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020u
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400u
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000u
#define CERT_TRUST_IS_SELF_SIGNED 0x00000008u  // dwInfoStatus
#define USAGE_MATCH_TYPE_AND 0x00000000u
// Nothing is fetched by the stand-in: these are taken and change nothing.
#define CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL 0x00000004u
#define CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE 0x00000100u
#define CERT_CHAIN_DISABLE_AIA 0x00002000u

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};
struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};
struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};
typedef CERT_CHAIN_PARA* PCERT_CHAIN_PARA;
struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    void* pRevocationInfo;
    CERT_ENHKEY_USAGE* pIssuanceUsage;
    CERT_ENHKEY_USAGE* pApplicationUsage;
    LPCWSTR pwszExtendedErrorInfo;
};
typedef CERT_CHAIN_ELEMENT* PCERT_CHAIN_ELEMENT;
struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT* rgpElement;
    void* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
typedef CERT_SIMPLE_CHAIN* PCERT_SIMPLE_CHAIN;
struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN* rgpChain;
    DWORD cLowerQualityChainContext;
    const CERT_CHAIN_CONTEXT** rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;

// One simple chain from `certificate` up through the issuers found in its own
// store and in `additional_store`: per element whether its signature verifies
// with the next one's key (or, for the last, with its own: self-signed), whether
// it is valid at `time` (NULL: now), and whether an issuer's basic constraints
// forbid it to issue (one without them is not flagged, as on Windows). No machine store is trusted, so a complete chain ends in an
// untrusted root. Only the default engine (NULL).
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, LPFILETIME time,
                             HCERTSTORE additional_store, PCERT_CHAIN_PARA chain_para, DWORD flags, LPVOID reserved,
                             PCCERT_CHAIN_CONTEXT* chain_context);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain_context);

// ---- Security Support Provider Interface: Schannel ----------------------------------
// The TLS client of a connection, over OpenSSL: TLS 1.2 with ECDHE and AES-GCM,
// the caller's certificate (SCHANNEL_CRED) sent when the server asks. Handshake
// records go in and out as tokens of InitializeSecurityContextA; only whole
// records are taken, the rest comes back as SECBUFFER_EXTRA (also application
// data that came with the last flight) or, short of one record, as
// SEC_E_INCOMPLETE_MESSAGE with SECBUFFER_MISSING. DecryptMessage opens one
// record in place per call and gives back the rest as SECBUFFER_EXTRA; a
// close_notify answers SEC_I_CONTEXT_EXPIRED (as Windows; a test control makes
// it SEC_E_OK without data, as Wine 8); a handshake record after the handshake
// answers SEC_I_RENEGOTIATE. Other failures are SEC_E_INTERNAL_ERROR or
// SEC_E_ILLEGAL_MESSAGE, as on Wine: callers decide nothing on the code.
typedef LONG SECURITY_STATUS;
typedef char SEC_CHAR;

struct SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
};
typedef SecHandle* PSecHandle;
typedef SecHandle CredHandle;
typedef PSecHandle PCredHandle;
typedef SecHandle CtxtHandle;
typedef PSecHandle PCtxtHandle;

struct SECURITY_INTEGER {
    ULONG LowPart;
    LONG HighPart;
};
typedef SECURITY_INTEGER TimeStamp;
typedef SECURITY_INTEGER* PTimeStamp;

struct SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
};
typedef SecBuffer* PSecBuffer;
struct SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PSecBuffer pBuffers;
};
typedef SecBufferDesc* PSecBufferDesc;

#define SECBUFFER_VERSION 0
#define SECBUFFER_EMPTY 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2
#define SECBUFFER_MISSING 4
#define SECBUFFER_EXTRA 5
#define SECBUFFER_STREAM_TRAILER 6
#define SECBUFFER_STREAM_HEADER 7
#define SECBUFFER_ALERT 17

#define SEC_E_OK ((SECURITY_STATUS)0x00000000)
#define SEC_I_CONTINUE_NEEDED ((SECURITY_STATUS)0x00090312)
#define SEC_I_CONTEXT_EXPIRED ((SECURITY_STATUS)0x00090317)
#define SEC_I_INCOMPLETE_CREDENTIALS ((SECURITY_STATUS)0x00090320)
#define SEC_I_RENEGOTIATE ((SECURITY_STATUS)0x00090321)
#define SEC_E_INSUFFICIENT_MEMORY ((SECURITY_STATUS)0x80090300u)
#define SEC_E_INVALID_HANDLE ((SECURITY_STATUS)0x80090301u)
#define SEC_E_UNSUPPORTED_FUNCTION ((SECURITY_STATUS)0x80090302u)
#define SEC_E_INTERNAL_ERROR ((SECURITY_STATUS)0x80090304u)
#define SEC_E_SECPKG_NOT_FOUND ((SECURITY_STATUS)0x80090305u)
#define SEC_E_INVALID_TOKEN ((SECURITY_STATUS)0x80090308u)
#define SEC_E_UNKNOWN_CREDENTIALS ((SECURITY_STATUS)0x8009030Du)
#define SEC_E_NO_CREDENTIALS ((SECURITY_STATUS)0x8009030Eu)
#define SEC_E_CONTEXT_EXPIRED ((SECURITY_STATUS)0x80090317u)
#define SEC_E_INCOMPLETE_MESSAGE ((SECURITY_STATUS)0x80090318u)
#define SEC_E_BUFFER_TOO_SMALL ((SECURITY_STATUS)0x80090321u)
#define SEC_E_ILLEGAL_MESSAGE ((SECURITY_STATUS)0x80090326u)

#define UNISP_NAME_A "Microsoft Unified Security Protocol Provider"
#define SECPKG_CRED_OUTBOUND 0x00000002u

#define SCHANNEL_CRED_VERSION 0x00000004u
#define SP_PROT_TLS1_2_CLIENT 0x00000800u
#define SCH_CRED_NO_SERVERNAME_CHECK 0x00000004u
#define SCH_CRED_MANUAL_CRED_VALIDATION 0x00000008u
#define SCH_CRED_NO_DEFAULT_CREDS 0x00000010u
struct _HMAPPER;
struct SCHANNEL_CRED {
    DWORD dwVersion;
    DWORD cCreds;
    PCCERT_CONTEXT* paCred;
    HCERTSTORE hRootStore;
    DWORD cMappers;
    struct _HMAPPER** aphMappers;
    DWORD cSupportedAlgs;
    ALG_ID* palgSupportedAlgs;
    DWORD grbitEnabledProtocols;
    DWORD dwMinimumCipherStrength;
    DWORD dwMaximumCipherStrength;
    DWORD dwSessionLifespan;
    DWORD dwFlags;
    DWORD dwCredFormat;
};

#define ISC_REQ_REPLAY_DETECT 0x00000004u
#define ISC_REQ_SEQUENCE_DETECT 0x00000008u
#define ISC_REQ_CONFIDENTIALITY 0x00000010u
#define ISC_REQ_USE_SUPPLIED_CREDS 0x00000080u
#define ISC_REQ_ALLOCATE_MEMORY 0x00000100u
#define ISC_REQ_EXTENDED_ERROR 0x00004000u
#define ISC_REQ_STREAM 0x00008000u
#define ISC_REQ_MANUAL_CRED_VALIDATION 0x00080000u
#define SECURITY_NATIVE_DREP 0x00000010u

#define SECPKG_ATTR_STREAM_SIZES 4u
#define SECPKG_ATTR_REMOTE_CERT_CONTEXT 0x53u
#define SECPKG_ATTR_CONNECTION_INFO 0x5au
#define SECPKG_ATTR_CIPHER_INFO 0x64u

#define SCHANNEL_SHUTDOWN 1u
#define SCHANNEL_ALERT 2u
struct SCHANNEL_ALERT_TOKEN {
    DWORD dwTokenType;  // SCHANNEL_ALERT
    DWORD dwAlertType;  // TLS1_ALERT_WARNING or TLS1_ALERT_FATAL
    DWORD dwAlertNumber;
};
#define TLS1_ALERT_WARNING 1u
#define TLS1_ALERT_FATAL 2u
#define TLS1_ALERT_HANDSHAKE_FAILURE 40u
#define TLS1_ALERT_CERTIFICATE_UNKNOWN 46u
#define TLS1_ALERT_ACCESS_DENIED 49u
#define TLS1_ALERT_INSUFFIENT_SECURITY 71u

struct SecPkgContext_StreamSizes {
    ULONG cbHeader;
    ULONG cbTrailer;
    ULONG cbMaximumMessage;
    ULONG cBuffers;
    ULONG cbBlockSize;
};
struct SecPkgContext_ConnectionInfo {
    DWORD dwProtocol;
    ALG_ID aiCipher;
    DWORD dwCipherStrength;
    ALG_ID aiHash;
    DWORD dwHashStrength;
    ALG_ID aiExch;
    DWORD dwExchStrength;
};
#define SZ_ALG_MAX_SIZE 64
#define SECPKGCONTEXT_CIPHERINFO_V1 1u
struct SecPkgContext_CipherInfo {
    DWORD dwVersion;
    DWORD dwProtocol;  // the wire version: 0x0303 for TLS 1.2
    DWORD dwCipherSuite;
    DWORD dwBaseCipherSuite;
    WCHAR szCipherSuite[SZ_ALG_MAX_SIZE];
    WCHAR szCipher[SZ_ALG_MAX_SIZE];
    DWORD dwCipherLen;
    DWORD dwCipherBlockLen;
    WCHAR szHash[SZ_ALG_MAX_SIZE];
    DWORD dwHashLen;
    WCHAR szExchange[SZ_ALG_MAX_SIZE];
    DWORD dwMinExchangeLen;
    DWORD dwMaxExchangeLen;
    WCHAR szCertificate[SZ_ALG_MAX_SIZE];
    DWORD dwKeyType;
};

typedef void (*SEC_GET_KEY_FN)(void* arg, void* principal, ULONG key_version, void** key, SECURITY_STATUS* status);

// Outbound credentials of the Schannel package (UNISP_NAME_A or "Schannel")
// from an SCHANNEL_CRED with at most one certificate, which must have come with
// its private key (SEC_E_NO_CREDENTIALS otherwise).
SECURITY_STATUS AcquireCredentialsHandleA(LPSTR principal, LPSTR package, ULONG credential_use, void* logon_id,
                                          void* auth_data, SEC_GET_KEY_FN get_key, void* get_key_argument,
                                          PCredHandle credential, PTimeStamp expiry);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential);
// Requires ISC_REQ_ALLOCATE_MEMORY: each output token is a block for
// FreeContextBuffer. A failure leaves an alert to send in the token when
// ISC_REQ_EXTENDED_ERROR was asked for.
SECURITY_STATUS InitializeSecurityContextA(PCredHandle credential, PCtxtHandle context, SEC_CHAR* target_name,
                                           ULONG context_req, ULONG reserved1, ULONG target_data_rep,
                                           PSecBufferDesc input, ULONG reserved2, PCtxtHandle new_context,
                                           PSecBufferDesc output, ULONG* context_attr, PTimeStamp expiry);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context);
// SCHANNEL_SHUTDOWN (a DWORD in a SECBUFFER_TOKEN): the next
// InitializeSecurityContextA gives the close_notify to send. An
// SCHANNEL_ALERT_TOKEN on an established context whose suite is AES-GCM: the
// next InitializeSecurityContextA gives that alert, sealed under the session's
// keys, and the context ends; SEC_E_UNSUPPORTED_FUNCTION before the handshake
// ended or for another suite.
// Every palgSupportedAlgs of SCHANNEL_CRED restricts what the ClientHello
// offers: CALG_ECDH_EPHEM (else also static RSA key exchange), CALG_AES_128
// and CALG_AES_256 (CBC and GCM alike, as Windows cannot tell them apart
// there); without a list, ECDHE and RSA key exchange with AES in CBC and GCM.
SECURITY_STATUS ApplyControlToken(PCtxtHandle context, PSecBufferDesc input);
// STREAM_HEADER, DATA (at most cbMaximumMessage bytes), STREAM_TRAILER, EMPTY:
// one record, the data encrypted in place; the header and trailer sizes it
// sets are those of the record (the trailer smaller than the stream sizes say).
SECURITY_STATUS EncryptMessage(PCtxtHandle context, ULONG quality, PSecBufferDesc message, ULONG sequence_number);
// DATA with the ciphertext and three EMPTY buffers: the first record opened in
// place (STREAM_HEADER, DATA, STREAM_TRAILER over it) and SECBUFFER_EXTRA for
// what follows it.
SECURITY_STATUS DecryptMessage(PCtxtHandle context, PSecBufferDesc message, ULONG sequence_number, ULONG* quality);
// SECPKG_ATTR_STREAM_SIZES, _REMOTE_CERT_CONTEXT (a context for
// CertFreeCertificateContext, its store holding every certificate the peer
// sent), _CONNECTION_INFO and _CIPHER_INFO.
SECURITY_STATUS QueryContextAttributesA(PCtxtHandle context, ULONG attribute, void* buffer);
SECURITY_STATUS FreeContextBuffer(void* buffer);
