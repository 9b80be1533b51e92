// nxr-client: see reference_client.h and --help.
#include "peers/reference_client/reference_client.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Set by the console or signal handler and read through the reference passed to client_main;
// nothing here ever clears it.
std::atomic<bool> g_interrupted{false};
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the interruption flag is set from a signal handler");

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
    // Returning TRUE for Ctrl+C, Ctrl+Break and console close marks them handled, so the default
    // handler that ends the process does not run; any other event returns FALSE and passes on.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        g_interrupted.store(true);
        return TRUE;
    }
    return FALSE;
}
#else
extern "C" void on_signal(int) { g_interrupted.store(true); }
#endif

void print_to(std::FILE* stream, const std::string& line) {
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    // Flushes after each line so output appears at once even when the stream is a pipe.
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    SetConsoleCtrlHandler(&on_console_event, TRUE);
#else
    std::signal(SIGINT, &on_signal);
    std::signal(SIGTERM, &on_signal);
#endif
    const std::vector<std::string> arguments(argv, argv + argc);
    auto out = [](const std::string& line) { print_to(stdout, line); };
    auto err = [](const std::string& line) { print_to(stderr, line); };

    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        err("nxr-client: Windows Sockets could not be started");
        return peers::reference_client::kExitFailed;
    }
    const int status = peers::reference_client::client_main(arguments, out, err, g_interrupted, NXR_VERSION);
    // Runs only after client_main returns, so sockets stay usable for its whole run.
    WSACleanup();
    return status;
}
