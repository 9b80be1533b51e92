// `nxrservice status [--json]`: asks the running service through its status
// pipe (status_pipe.h) and prints the answer, the text form for people or the
// JSON document for scripts.
#pragma once

#include "status/status_pipe.h"
#include "platform/win32.h"

#include <string>

// How long the command waits, from its start, for a free instance of the pipe
// and for the whole answer.
constexpr DWORD kStatusCommandWaitMs = 5000;

// The command's exit codes.
constexpr int kStatusAnswered = 0;
constexpr int kStatusNotRunning = 1;  // the service does not run (no status pipe, or another's)
constexpr int kStatusNoAnswer = 2;    // no answer in time, or a broken one
constexpr int kStatusRefused = 3;     // the pipe refused the caller: not an administrator
constexpr int kStatusNotTheService = 4;  // the pipe is not the service's, or not shown to be

struct StatusReply {
    int exit_code = kStatusNoAnswer;
    std::string document;  // the answer, every byte that is not printable ASCII or a line end shown as '?'
    std::string failure;   // why there is none: one line, without its line end
};

// Asks the service at `pipe_name` for the text form or the JSON document,
// within `wait_ms` in all; only a pipe whose server is the running service's
// process (NXRUsbRdrSvc, as the service control manager knows it) is asked.
StatusReply ask_status(bool json, const char* pipe_name = kStatusPipeName, DWORD wait_ms = kStatusCommandWaitMs);

// Whether the arguments are a status command: "status" (any case) alone, or
// followed by exactly "--json" (then *json is set).
bool is_status_command(int argc, char** argv, bool* json);

// Prints the answer on standard output, or "nxrservice status: " and why there
// is none on standard error; returns the exit code.
int status_command(bool json);
