// driverctl: the test driver's control device from a script.
//
//   driverctl state                      one line: every counter as name=value
//   driverctl get NAME...                the named counters' values, one per line
//   driverctl wait TIMEOUT_MS NAME=VALUE...
//                                        polls until every named counter has its value;
//                                        prints the state line; exit 1 on time-out
//   driverctl set KEY=VALUE...           port=N refusals=N unplug=at_once|later|never
//                                        delay=MS write=accept|fail|pending write_status=0xC0000001
//                                        (the keys not named keep their values)
//   driverctl plug-ins                   one line per plug-in: index, time, the 20 bytes, outcome
//   driverctl unplugs                    one line per unplug: index, time, the 4 bytes, outcome
//   driverctl reset                      records, counters and queues cleared, default behaviour
//   driverctl push HEX                   one PDU for the service to read
//   driverctl push-failure NTSTATUS      the service's next read fails with it (0: 0 bytes)
//   driverctl take TIMEOUT_MS            the oldest PDU the service wrote, in hex; exit 1 when none came
//
// Exit status: 0 done, 1 failed or timed out, 2 bad command line.
#include "control_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace wine_driver;

namespace {

// Maps a counter's command-line name to its nxt_state field through a pointer to member, so get
// and wait read any counter with the same expression, s.*(field->member).
struct Field {
    const char* name;
    unsigned int nxt_state::*member;
};

// The names that get and wait accept. Only unsigned int counters can appear, so bytes_read,
// bytes_written and the behaviour cannot be asked for by name.
const Field kFields[] = {
    {"handles", &nxt_state::open_service_handles},
    {"control_handles", &nxt_state::open_control_handles},
    {"pending_reads", &nxt_state::pending_reads},
    {"pending_writes", &nxt_state::pending_writes},
    {"pending_unplugs", &nxt_state::pending_unplugs},
    {"pending_takes", &nxt_state::pending_takes},
    {"queued_for_reads", &nxt_state::queued_for_reads},
    {"queued_written", &nxt_state::queued_written},
    {"plug_ins", &nxt_state::plug_ins},
    {"refused", &nxt_state::plug_ins_refused},
    {"unplugs", &nxt_state::unplugs},
    {"unplugs_completed", &nxt_state::unplugs_completed},
    {"unplugs_cancelled", &nxt_state::unplugs_cancelled},
    {"reads", &nxt_state::reads},
    {"reads_completed", &nxt_state::reads_completed},
    {"reads_cancelled", &nxt_state::reads_cancelled},
    {"writes", &nxt_state::writes},
    {"writes_completed", &nxt_state::writes_completed},
    {"writes_cancelled", &nxt_state::writes_cancelled},
    {"creates", &nxt_state::creates},
    {"cleanups", &nxt_state::cleanups},
    {"closes", &nxt_state::closes},
    {"cancelled_by_cleanup", &nxt_state::cancelled_by_cleanup},
    {"cancelled_by_close", &nxt_state::cancelled_by_close},
    {"oversized_reads", &nxt_state::oversized_reads},
};

// A linear search by exact, case-sensitive name. It returns nullptr for an unknown name, which
// callers turn into exit status 2.
const Field* find_field(const std::string& name) {
    for (const Field& field : kFields)
        if (name == field.name) return &field;
    return nullptr;
}

// Base 0 lets strtoll take decimal, 0x hex or leading-0 octal, so "0xC0000001" and "3221225473"
// give the same value. Trailing characters such as "10ms" make it fail, and empty text is rejected
// before strtoll would read it as 0.
bool parse_number(const std::string& text, long long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtoll(text.c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}

// Turns each two characters into one byte, e.g. "0A1b" becomes 0x0A, 0x1B. An odd length or a
// non-hex digit fails, and "" gives an empty PDU.
bool parse_hex(const std::string& text, std::string* bytes) {
    if (text.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        // Copies the pair into its own NUL-terminated buffer so strtol stops after two digits
        // instead of running on into the next byte's digits.
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        long v = std::strtol(pair, &end, 16);
        if (end != pair + 2) return false;
        bytes->push_back(static_cast<char>(v));
    }
    return true;
}

// Names for the numeric modes in the state line, with "?" for a value outside the enum.
const char* unplug_mode_name(unsigned int mode) {
    switch (mode) {
        case NXT_UNPLUG_AT_ONCE: return "at_once";
        case NXT_UNPLUG_LATER: return "later";
        case NXT_UNPLUG_NEVER: return "never";
    }
    return "?";
}

const char* write_mode_name(unsigned int mode) {
    switch (mode) {
        case NXT_WRITE_ACCEPT: return "accept";
        case NXT_WRITE_FAIL: return "fail";
        case NXT_WRITE_PENDING: return "pending";
    }
    return "?";
}

// The cases are the NXT_UNPLUG_OUTCOME_* values: 0 pending, 1 completed, 2 cancelled.
const char* outcome_name(unsigned int outcome) {
    switch (outcome) {
        case NXT_UNPLUG_OUTCOME_PENDING: return "pending";
        case NXT_UNPLUG_OUTCOME_COMPLETED: return "completed";
        case NXT_UNPLUG_OUTCOME_CANCELLED: return "cancelled";
    }
    return "?";
}

// Prints describe_state's counters followed by the behaviour fields, all on one line; write_status
// is not shown.
void print_state(const nxt_state& s) {
    std::printf("%s port=%d refusals_left=%u unplug=%s delay=%u write=%s\n", describe_state(s).c_str(),
                s.behaviour.port, s.behaviour.plug_in_refusals, unplug_mode_name(s.behaviour.unplug_mode),
                s.behaviour.unplug_delay_ms, write_mode_name(s.behaviour.write_mode));
}

// Exit status 2 marks a bad command line, distinct from 1 for a device error or time-out.
int usage() {
    std::fprintf(stderr,
                 "use: driverctl state | get NAME... | wait TIMEOUT_MS NAME=VALUE... | set KEY=VALUE... | plug-ins |"
                 " unplugs | reset | push HEX | push-failure NTSTATUS | take TIMEOUT_MS\n");
    return 2;
}

// Reports GetLastError, so it has to be called right after the failing ControlDevice call, before
// anything else can change the last-error value.
int failed(const char* what) {
    std::printf("driverctl: %s failed, error %lu\n", what, (unsigned long)GetLastError());
    return 1;
}

// Reads the current behaviour first and changes only the keys given, so "set delay=500" keeps
// port, refusals and both modes; the whole struct is then written back in one request. Any bad
// argument returns 2 before anything is sent, so a partly valid command line changes nothing.
int set_behaviour(ControlDevice& device, int argc, char** argv) {
    nxt_state now;
    if (!device.state(&now)) return failed("reading the state");
    nxt_behaviour b = now.behaviour;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos) return usage();
        std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        long long n = 0;
        if (key == "unplug") {
            if (value == "at_once") b.unplug_mode = NXT_UNPLUG_AT_ONCE;
            else if (value == "later") b.unplug_mode = NXT_UNPLUG_LATER;
            else if (value == "never") b.unplug_mode = NXT_UNPLUG_NEVER;
            else return usage();
        } else if (key == "write") {
            if (value == "accept") b.write_mode = NXT_WRITE_ACCEPT;
            else if (value == "fail") b.write_mode = NXT_WRITE_FAIL;
            else if (value == "pending") b.write_mode = NXT_WRITE_PENDING;
            else return usage();
        } else if (!parse_number(value, &n)) {
            return usage();
        } else if (key == "port") {
            // port is a signed char in nxt_behaviour, so the range is checked here rather than
            // letting the cast wrap, e.g. 200 would become -56.
            if (n < -128 || n > 127) return usage();
            b.port = static_cast<signed char>(n);
        } else if (key == "refusals") {
            b.plug_in_refusals = static_cast<unsigned int>(n);
        } else if (key == "delay") {
            b.unplug_delay_ms = static_cast<unsigned int>(n);
        } else if (key == "write_status") {
            // Going through unsigned lets 0xC0000001, which is above INT_MAX, keep its 32-bit
            // pattern as a negative NTSTATUS.
            b.write_status = static_cast<int>(static_cast<unsigned int>(n));
        } else {
            return usage();
        }
    }
    if (!device.set_behaviour(b)) return failed("setting the behaviour");
    // The state is read again after setting, so the printed line shows what the driver now holds,
    // not what was sent.
    if (!device.state(&now)) return failed("reading the state");
    print_state(now);
    return 0;
}

}  // namespace

// Each command checks its own argument count, and a known command with the wrong count falls
// through to usage at the end. The control device is opened before the command is matched, so any
// command line with a command word exits 1 when the device cannot be opened.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    ControlDevice device;
    if (!device.ok()) {
        std::printf("driverctl: cannot open %s, error %lu\n", NXT_CONTROL_PATH, (unsigned long)device.open_error());
        return 1;
    }

    if (command == "state" && argc == 2) {
        nxt_state s;
        if (!device.state(&s)) return failed("reading the state");
        print_state(s);
        return 0;
    }
    // All names are printed from one snapshot, so the values agree with each other. An unknown
    // name stops with usage after the values before it were already printed.
    if (command == "get" && argc >= 3) {
        nxt_state s;
        if (!device.state(&s)) return failed("reading the state");
        for (int i = 2; i < argc; ++i) {
            const Field* field = find_field(argv[i]);
            if (field == nullptr) return usage();
            std::printf("%u\n", s.*(field->member));
        }
        return 0;
    }
    // Every NAME=VALUE is parsed before waiting starts, so a typo fails at once rather than after
    // the time-out.
    if (command == "wait" && argc >= 4) {
        long long timeout = 0;
        if (!parse_number(argv[2], &timeout) || timeout < 0) return usage();
        std::vector<std::pair<const Field*, unsigned int>> wanted;
        for (int i = 3; i < argc; ++i) {
            std::string arg = argv[i];
            size_t eq = arg.find('=');
            long long value = 0;
            if (eq == std::string::npos || !parse_number(arg.substr(eq + 1), &value)) return usage();
            const Field* field = find_field(arg.substr(0, eq));
            if (field == nullptr) return usage();
            wanted.emplace_back(field, static_cast<unsigned int>(value));
        }
        nxt_state last;
        // The predicate holds only when every wanted counter equals its value exactly, e.g.
        // "reads=3" is not met by 4 reads. An empty list cannot occur, because argc >= 4
        // guarantees at least one pair.
        bool met = device.wait_state(
            [&](const nxt_state& s) {
                for (const auto& w : wanted)
                    if (s.*(w.first->member) != w.second) return false;
                return true;
            },
            static_cast<DWORD>(timeout), &last);
        // On time-out the line is prefixed with "timed out: " but still printed, so a script can
        // see which counter missed.
        if (!met) std::printf("timed out: ");
        print_state(last);
        return met ? 0 : 1;
    }
    if (command == "set" && argc >= 3) return set_behaviour(device, argc - 2, argv + 2);
    if (command == "plug-ins" && argc == 2) {
        // index numbers the entries in the order plug_ins returns them; the port is printed for
        // refused entries too.
        unsigned index = 0;
        for (const nxt_plug_in_entry& e : device.plug_ins())
            std::printf("plug-in %u time=%llu record=%s %s port=%d\n", index++, e.time_ms,
                        hex(e.record, sizeof e.record).c_str(), e.refused ? "refused" : "answered", e.port);
        return 0;
    }
    if (command == "unplugs" && argc == 2) {
        unsigned index = 0;
        for (const nxt_unplug_entry& e : device.unplugs())
            std::printf("unplug %u time=%llu end=%llu record=%s %s\n", index++, e.time_ms, e.end_ms,
                        hex(e.record, sizeof e.record).c_str(), outcome_name(e.outcome));
        return 0;
    }
    if (command == "reset" && argc == 2) return device.reset() ? 0 : failed("reset");
    if (command == "push" && argc == 3) {
        std::string pdu;
        if (!parse_hex(argv[2], &pdu)) return usage();
        return device.push_pdu(pdu) ? 0 : failed("push");
    }
    if (command == "push-failure" && argc == 3) {
        long long status = 0;
        if (!parse_number(argv[2], &status)) return usage();
        // The same unsigned round trip as write_status, so 0xC0000001 arrives as its 32-bit
        // NTSTATUS pattern; 0 asks for a read of 0 bytes.
        return device.push_read_failure(static_cast<LONG>(static_cast<unsigned long>(status))) ? 0
                                                                                               : failed("push-failure");
    }
    if (command == "take" && argc == 3) {
        long long timeout = 0;
        if (!parse_number(argv[2], &timeout) || timeout < 0) return usage();
        std::string pdu;
        // When no PDU comes within the time-out, this prints "none" with the last error and exits
        // 1.
        if (!device.take_written(&pdu, static_cast<DWORD>(timeout))) {
            std::printf("none (error %lu)\n", (unsigned long)GetLastError());
            return 1;
        }
        // The PDU is printed as a single hex line, the same form that push takes, so it can be fed
        // straight back.
        std::printf("%s\n", hex(pdu.data(), pdu.size()).c_str());
        return 0;
    }
    return usage();
}
