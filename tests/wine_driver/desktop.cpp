// desktop: the desktop's side of the tests under Wine, on the test driver.
//
//   desktop driver        the driver alone, opened the way the service opens it (the
//                         service must not hold it): handles, plug-in, unplug, reads,
//                         writes, cancellation, close with requests outstanding
//   desktop use           the running service: a client announces an emulated device, the
//                         plug-in record, enumeration, 1 MiB of bulk data both ways, an
//                         isochronous transfer, then the client leaves
//   desktop replace       a second announcement of the same device takes it over
//   desktop stop          stopping the service (through the SCM) unplugs the device
//   desktop printer       a printer whose plug-in is refused gets exactly five attempts
//   desktop nagle         a request behind an unanswered one reaches the client at once,
//                         not after the client's delayed acknowledgement
//   desktop unplug-never  an unplug that never completes is given up after 10000 ms, and
//                         the service goes on serving
//   desktop unplug-later  an unplug completed after 3 s is waited for, not cancelled
//   desktop write-pending a write the driver leaves pending ends the relay (the service
//                         cancels it), and the device is unplugged
//   desktop write-failure a write the driver fails at once ends the relay without a wait
//                         on it, and the device is unplugged
//   desktop read-failure  a driver read that fails ends the relay, and the device is unplugged
//   desktop external BUS DEVICE VENDOR PRODUCT
//                         a device another client announced (e2e_checks.sh starts the
//                         reference client): plug-in record, enumeration, bulk, isochronous
//   desktop forwarded BUS DEVICE VENDOR PRODUCT
//                         the same for the device of a standard USB/IP server (nxr-client
//                         --listen) that nxr-client --forward shares through the service,
//                         with its interrupt IN endpoint: a request the device holds is
//                         unlinked (RET_UNLINK -104), and the device answers afterwards
//   desktop status        with a device live, `nxrservice status` and `status --json` show
//                         it (client, bus id, vid:pid, driver port), and once its client
//                         has left they do not; the status pipe's security read back
//   desktop status-stop   a caller that connects to the status pipe and says nothing does not
//                         hold the service's stop; `nxrservice status` then says it is not
//                         running (exit 1); the service is started again
//   desktop external-left PORT
//                         that client gone: its relay ended, the device unplugged from
//                         PORT, nothing left in the driver (the checks of the scenarios above)
//
// Each check prints one line, "PASS what" or "FAIL what: why"; lines starting with
// "info" say what was seen. Exit status 0 when every check passed.
#include "control_device.h"
#include "driver/driver_interface.h"
#include "peers/emulated_client.h"
#include "peers/scripted_client.h"
#include "peers/usb_device_emulator.h"
#include "peers/virtual_host.h"

#include <aclapi.h>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace peers;
using namespace wine_driver;

namespace {

// The SCM name of the service; service_state, stop_service, start_service and service_command all
// open the service by it.
const char kServiceName[] = "NXRUsbRdrSvc";
// The bus sits in the high 16 bits and the device number in the low 16, as expected_plug_in and
// external_scenario build it: (1 << 16) | 2 is 0x00010002.
constexpr uint32_t kDeviceId = 0x00010002;  // bus 1, device 2

// ---- reporting ------------------------------------------------------------------

std::string format(const char* pattern, ...) __attribute__((format(gnu_printf, 1, 2)));
// Formats into a 1024-byte buffer: text longer than 1023 characters is cut there, and an encoding
// error (a negative result) gives an empty string rather than a partial line.
std::string format(const char* pattern, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, pattern);
    int used = std::vsnprintf(line, sizeof line, pattern, arguments);
    va_end(arguments);
    return used < 0 ? std::string() : std::string(line);
}

// Prints each result as one line under its scope and counts passes and failures; every line is
// flushed at once, so it is out even if the process ends abruptly afterwards.
class Checks {
public:
    explicit Checks(std::string scope) : scope_(std::move(scope)) {}
    // Returns `ok`, so callers can write `if (!c.check(...)) return 1;` to end a scenario at a
    // failed precondition. An empty `why` prints as "not so".
    bool check(bool ok, const std::string& what, const std::string& why = std::string()) {
        if (ok) {
            std::printf("PASS %s: %s\n", scope_.c_str(), what.c_str());
            ++passed_;
        } else {
            std::printf("FAIL %s: %s: %s\n", scope_.c_str(), what.c_str(), why.empty() ? "not so" : why.c_str());
            ++failed_;
        }
        std::fflush(stdout);
        return ok;
    }
    void info(const std::string& text) {
        std::printf("info %s: %s\n", scope_.c_str(), text.c_str());
        std::fflush(stdout);
    }
    // Exit 0 needs at least one PASS and no FAIL; a run that checked nothing gives 1, the same as
    // a failure.
    int exit_code() const { return failed_ == 0 && passed_ > 0 ? 0 : 1; }

private:
    std::string scope_;
    int passed_ = 0;
    int failed_ = 0;
};

std::string bytes_hex(const std::string& bytes) { return hex(bytes.data(), bytes.size()); }

// ---- overlapped requests on the service device ------------------------------------

// One overlapped request. Its OVERLAPPED must outlive the request: an Op that
// is still pending when it is released is leaked instead (see release()).
struct Op {
    OVERLAPPED ov;
    DWORD bytes = 0;
    DWORD error = 0;
    // Set only while the call returned ERROR_IO_PENDING and wait has not yet seen the event; a
    // request that failed in the call has pending false with its error already set.
    bool at_once = false;  // the call itself finished it
    bool pending = false;
    // The data area handed to the driver; it lives inside the Op, so it outlives a pending request
    // exactly as long as the OVERLAPPED does.
    std::vector<char> buffer;

    // The OVERLAPPED is zeroed before its event is set, since ReadFile, WriteFile and
    // DeviceIoControl expect its offset and internal fields to start at zero; a default size of 0
    // gives an empty buffer for requests that carry no data.
    explicit Op(size_t size = 0) : buffer(size) {
        std::memset(&ov, 0, sizeof ov);
        // A manual-reset event, initially unsignalled: once the request ends it stays signalled,
        // so wait and OpRelease can both test it, in either order, without consuming the signal.
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~Op() { CloseHandle(ov.hEvent); }

    // Records the immediate result of the Read/Write/DeviceIoControl call. Each start_ function
    // calls it on the very next line, so GetLastError still holds that call's error.
    void started(BOOL ok, DWORD done) {
        if (ok) {
            at_once = true;
            bytes = done;
            error = 0;
        } else {
            error = GetLastError();
            pending = error == ERROR_IO_PENDING;
        }
    }
    // Waits for a pending request to end; false when it is still pending.
    bool wait(HANDLE h, DWORD timeout_ms) {
        // A request that ended in the call, or failed in it, returns true at once and keeps the
        // bytes and error recorded by started.
        if (!pending) return true;
        if (WaitForSingleObject(ov.hEvent, timeout_ms) != WAIT_OBJECT_0) return false;
        // The event is signalled, so the request is over; bWait FALSE reads its result without
        // blocking. error becomes 0 on success or the completion's Win32 error, e.g.
        // ERROR_OPERATION_ABORTED after CancelIoEx.
        BOOL ok = GetOverlappedResult(h, &ov, &bytes, FALSE);
        error = ok ? 0 : GetLastError();
        // From here on, wait returns true at once on later calls, and OpRelease deletes the Op.
        pending = false;
        return true;
    }
    // The first `bytes` bytes of the buffer; for a control request that is the output area, which
    // start_control places at the buffer's start.
    std::string data() const { return std::string(buffer.data(), bytes); }
};

struct OpRelease {
    void operator()(Op* op) const {
        // A request still pending whose event has not fired may still be written into ov and
        // buffer by the driver, so the Op is deliberately not freed; a pending Op whose event has
        // fired is deleted even when wait was never called.
        if (op->pending && WaitForSingleObject(op->ov.hEvent, 0) != WAIT_OBJECT_0) return;  // leaked: still in use
        delete op;
    }
};
using OpPtr = std::unique_ptr<Op, OpRelease>;

// Starts a read of up to `size` bytes into a new buffer; the returned Op is finished in the call,
// failed in it, or pending, as started recorded.
OpPtr start_read(HANDLE h, size_t size) {
    OpPtr op(new Op(size));
    DWORD done = 0;
    BOOL ok = ReadFile(h, op->buffer.data(), (DWORD)size, &done, &op->ov);
    op->started(ok, done);
    return op;
}

// The PDU is copied into the Op's own buffer, because the caller's string may be gone before a
// pending write ends.
OpPtr start_write(HANDLE h, const std::string& pdu) {
    OpPtr op(new Op(pdu.size()));
    std::memcpy(op->buffer.data(), pdu.data(), pdu.size());
    DWORD done = 0;
    BOOL ok = WriteFile(h, op->buffer.data(), (DWORD)pdu.size(), &done, &op->ov);
    op->started(ok, done);
    return op;
}

OpPtr start_control(HANDLE h, DWORD code, const std::string& in, size_t out_size) {
    // Buffer layout: `out_size` bytes of output first, then the input. With 20 out and 20 in the
    // buffer is 40 bytes, with the input at offset 20, so data() returns only the driver's answer.
    OpPtr op(new Op(out_size + in.size()));
    std::memcpy(op->buffer.data() + out_size, in.data(), in.size());
    DWORD done = 0;
    // An empty input or a zero output size is passed as a null pointer rather than a pointer to an
    // empty area, so an unplug (4 bytes in, 0 out) gives the driver no output buffer at all.
    BOOL ok = DeviceIoControl(h, code, in.empty() ? nullptr : op->buffer.data() + out_size, (DWORD)in.size(),
                              out_size ? op->buffer.data() : nullptr, (DWORD)out_size, &done, &op->ov);
    op->started(ok, done);
    return op;
}

// One phrase for reports: "still pending", or e.g. "at once, error 0, 20 bytes" or "completed
// later, error N, 0 bytes".
std::string outcome(const Op& op) {
    if (op.pending) return "still pending";
    return format("%s, error %lu, %lu bytes", op.at_once ? "at once" : "completed later", (unsigned long)op.error,
                  (unsigned long)op.bytes);
}

// Opens the device with share mode 0 and FILE_FLAG_OVERLAPPED; every Op on the handle therefore
// has its own OVERLAPPED and event. driver_checks expects a second such open to succeed despite
// share mode 0.
HANDLE open_service_device() {
    return CreateFileA(NXT_SERVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

// Deterministic test bytes: byte i is the low 8 bits of (i*131 + seed*17) xor (i >> 8). With seed
// 1, byte 0 is 17; with seed 0, byte 300 is 39300 xor 1 = 39301, whose low byte is 133. The i >> 8
// term makes consecutive 256-byte blocks differ.
std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 17) ^ (i >> 8));
    return s;
}

// Starts from all zeros, so every field not set here, such as plug_in_refusals and
// unplug_delay_ms, is 0; scenarios copy this and change the port or a mode.
nxt_behaviour default_behaviour() {
    nxt_behaviour b;
    std::memset(&b, 0, sizeof b);
    b.port = 1;
    b.unplug_mode = NXT_UNPLUG_AT_ONCE;
    b.write_mode = NXT_WRITE_ACCEPT;
    b.write_status = (int)0xC0000001;  // STATUS_UNSUCCESSFUL
    return b;
}

// The state is zeroed first and the result of device.state is ignored: a failed query yields an
// all-zero state, on which checks that expect nonzero counts fail.
nxt_state read_state(ControlDevice& device) {
    nxt_state s;
    std::memset(&s, 0, sizeof s);
    device.state(&s);
    return s;
}

// ---- the driver alone ----------------------------------------------------------------

int driver_checks() {
    // Drives the driver directly while the service does not hold it: each step sets a behaviour
    // through the control device, issues overlapped Ops on the service device, then reads the
    // driver's counters and records back through the control device.
    Checks c("driver");
    ControlDevice device;
    // Without the control device nothing can be set or read, so the scenario ends with 1 at once.
    if (!c.check(device.ok(), "the control device opens", format("error %lu", (unsigned long)device.open_error())))
        return 1;
    // The reset clears earlier counters and records, so the counts below start from this run; the
    // base check then shows whether anyone still holds the service device.
    device.reset();
    nxt_state base = read_state(device);
    c.check(base.open_service_handles == 0, "nobody holds the service device before the checks",
            describe_state(base));

    char path[256];
    // find_driver_path is the service's own lookup; the check compares what it finds with the path
    // this test opens.
    const char* found = find_driver_path(path, sizeof path);
    c.check(found != nullptr && std::strcmp(found, NXT_SERVICE_PATH) == 0,
            "the service's lookup finds the driver's device path", found ? found : "nothing found");

    HANDLE h = open_service_device();
    HANDLE h2 = open_service_device();
    nxt_state s = read_state(device);
    c.check(h != INVALID_HANDLE_VALUE && h2 != INVALID_HANDLE_VALUE && s.open_service_handles == 2,
            "two handles open at once, share mode 0 notwithstanding", describe_state(s));
    // Everything below uses h, so a failed first open ends the scenario here with the checks
    // counted so far.
    if (h == INVALID_HANDLE_VALUE) return c.exit_code();
    CloseHandle(h2);
    // Waits until the driver has seen h2 close, so later handle counts start from 1; the result is
    // not checked.
    device.wait_state([](const nxt_state& st) { return st.open_service_handles == 1; }, 5000);

    // --- plug-in
    nxt_behaviour b = default_behaviour();
    // A negative port checks that the sign survives into the answer byte: -3 as a char is 0xFD.
    b.port = -3;
    device.set_behaviour(b);
    std::string record = pattern(20, 1);
    // Bytes 16 to 19 of the request are zeroed; the expected answer is 20 zero bytes with only
    // byte 16 set to the port, so the driver must not echo the request back.
    std::memset(&record[16], 0, 4);
    OpPtr op = start_control(h, kIoctlPlugIn, record, 20);
    op->wait(h, 5000);
    std::string answer = op->data();
    std::string expected_answer(20, '\0');
    expected_answer[16] = static_cast<char>(-3);
    // Lists every plug-in the driver recorded, refused ones included, in the order they came.
    std::vector<nxt_plug_in_entry> plugs = device.plug_ins();
    c.check(!op->pending && op->error == 0 && answer == expected_answer,
            "plug-in answers 20 bytes, port -3 at byte 16, the rest zero",
            outcome(*op) + ", answer " + bytes_hex(answer));
    c.check(plugs.size() == 1 && std::memcmp(plugs[0].record, record.data(), 20) == 0 && !plugs[0].refused,
            "the plug-in record is kept byte for byte",
            plugs.empty() ? "no record" : hex(plugs[0].record, 20) + " vs " + bytes_hex(record));
    c.info("plug-in completed " + std::string(op->at_once ? "in the call (synchronously)" : "through the OVERLAPPED"));

    // Two malformed plug-ins: 19 bytes in with 20 bytes of room out, then 20 bytes in with only 19
    // of room out.
    OpPtr short_in = start_control(h, kIoctlPlugIn, record.substr(0, 19), 20);
    short_in->wait(h, 5000);
    OpPtr short_out = start_control(h, kIoctlPlugIn, record, 19);
    short_out->wait(h, 5000);
    // Both must fail, and neither may be recorded: the list still holds only the first plug-in.
    c.check(short_in->error == ERROR_INVALID_PARAMETER && short_out->error == ERROR_INVALID_PARAMETER &&
                device.plug_ins().size() == 1,
            "a plug-in of 19 bytes in, or with 19 bytes of room out, fails with ERROR_INVALID_PARAMETER, unrecorded",
            outcome(*short_in) + " / " + outcome(*short_out));

    b = default_behaviour();
    b.port = 7;
    // With 2 refusals, the first two attempts are refused and the third is answered with port 7.
    // Each attempt appends "error/port", e.g. "31/-" for a refusal; ERROR_GEN_FAILURE is 31.
    b.plug_in_refusals = 2;
    device.set_behaviour(b);
    std::string errors;
    for (int i = 0; i < 3; ++i) {
        OpPtr p = start_control(h, kIoctlPlugIn, record, 20);
        p->wait(h, 5000);
        // A refused request's output is undefined (Wine may copy its buffer back): only a
        // completed one's port is read.
        if (p->error == 0)
            errors += format("%s%lu/%d", i ? " " : "", (unsigned long)p->error, (int)(int8_t)p->data()[16]);
        else
            errors += format("%s%lu/-", i ? " " : "", (unsigned long)p->error);
    }
    plugs = device.plug_ins();
    // plugs[0] is the successful plug-in from the start; the 19-byte requests left no record, so
    // the three attempts are entries 1 to 3, and the list has 4 entries.
    c.check(errors == "31/- 31/- 0/7" && plugs.size() == 4 && plugs[1].refused && plugs[2].refused && !plugs[3].refused,
            "two refusals (ERROR_GEN_FAILURE), then port 7", "error/port: " + errors);

    // --- unplug
    std::string unplug_record("\x07\x00\x00\x00", 4);
    // The unplug record is the port byte followed by three zeros; an unplug has no output area.
    OpPtr u = start_control(h, kIoctlUnplug, unplug_record, 0);
    u->wait(h, 5000);
    std::vector<nxt_unplug_entry> unplugs = device.unplugs();
    c.check(u->error == 0 && unplugs.size() == 1 && std::memcmp(unplugs[0].record, unplug_record.data(), 4) == 0 &&
                unplugs[0].outcome == NXT_UNPLUG_OUTCOME_COMPLETED,
            "an unplug completes at once, its record kept", outcome(*u));
    c.info("unplug completed " + std::string(u->at_once ? "in the call (synchronously)" : "through the OVERLAPPED"));

    b = default_behaviour();
    b.unplug_mode = NXT_UNPLUG_LATER;
    b.unplug_delay_ms = 400;
    device.set_behaviour(b);
    ULONGLONG t0 = GetTickCount64();
    u = start_control(h, kIoctlUnplug, unplug_record, 0);
    // The 100 ms wait must time out (early false) and the 5 s wait must see the end; took >= 350
    // against the 400 ms delay allows for GetTickCount64's coarse resolution.
    bool early = u->wait(h, 100);
    bool ended = u->wait(h, 5000);
    ULONGLONG took = GetTickCount64() - t0;
    c.check(!early && ended && u->error == 0 && took >= 350 && took < 3000,
            "an unplug set to end after 400 ms stays pending, then completes",
            format("%s after %llu ms", outcome(*u).c_str(), took));

    // b still carries the 400 ms delay; only the mode changes, to one where the unplug never
    // completes by itself.
    b.unplug_mode = NXT_UNPLUG_NEVER;
    device.set_behaviour(b);
    // The state before the request, so the check can expect exactly one more cancelled unplug.
    s = read_state(device);
    u = start_control(h, kIoctlUnplug, unplug_record, 0);
    early = u->wait(h, 500);
    // Passing &u->ov cancels only this request on h, not others that may be outstanding on the
    // handle.
    CancelIoEx(h, &u->ov);
    ended = u->wait(h, 5000);
    nxt_state after = read_state(device);
    unplugs = device.unplugs();
    // unplugs.size() == 3 because the unplug completed at once and the delayed one are entries 0
    // and 1.
    c.check(!early && ended && u->error == ERROR_OPERATION_ABORTED && after.unplugs_cancelled == s.unplugs_cancelled + 1 &&
                after.pending_unplugs == 0 && unplugs.size() == 3 && unplugs[2].outcome == NXT_UNPLUG_OUTCOME_CANCELLED,
            "an unplug that never completes stays pending until CancelIoEx, then ends ERROR_OPERATION_ABORTED",
            outcome(*u) + "; " + describe_state(after));
    // The default behaviour again, so later requests are neither held nor failed.
    device.set_behaviour(default_behaviour());

    // --- reads: one whole PDU per read
    const std::string pdus[3] = {pattern(48, 2), pattern(300, 3), pattern(70000, 4)};
    // All three PDUs are queued before any read, so each read must return exactly one whole PDU,
    // 70000 bytes included, neither merged with the next nor split.
    for (const std::string& p : pdus) device.push_pdu(p);
    std::string got;
    for (int i = 0; i < 3; ++i) {
        OpPtr r = start_read(h, 1 << 20);
        r->wait(h, 5000);
        // Each read appends "bytes:same" or "bytes:DIFFERENT", giving e.g. "48:same 300:same
        // 70000:same" when all is right.
        got += format("%s%lu:%s", i ? " " : "", (unsigned long)r->bytes,
                      !r->pending && r->error == 0 && r->data() == pdus[i] ? "same" : "DIFFERENT");
    }
    c.check(got == "48:same 300:same 70000:same", "three queued PDUs come as three reads, each whole and exact", got);

    OpPtr r = start_read(h, 1 << 20);
    // waited is true only if the read started pending and was still pending after 200 ms with
    // nothing queued.
    bool waited = r->pending && !r->wait(h, 200);
    device.push_pdu(pdus[1]);
    r->wait(h, 5000);
    c.check(waited && r->error == 0 && r->data() == pdus[1], "a read waits for a PDU and completes when one is pushed",
            outcome(*r));

    OpPtr r1 = start_read(h, 1 << 20);
    OpPtr r2 = start_read(h, 1 << 20);
    device.push_pdu(pdus[0]);
    device.push_pdu(pdus[1]);
    r1->wait(h, 5000);
    r2->wait(h, 5000);
    c.check(r1->data() == pdus[0] && r2->data() == pdus[1], "two waiting reads are served in the order they came",
            outcome(*r1) + " / " + outcome(*r2));

    s = read_state(device);
    // A 100-byte PDU is queued ahead of pdus[0] and read with room for only 64 bytes.
    device.push_pdu(pattern(100, 5));
    device.push_pdu(pdus[0]);
    r = start_read(h, 64);
    r->wait(h, 5000);
    OpPtr next = start_read(h, 1 << 20);
    next->wait(h, 5000);
    after = read_state(device);
    // The next read must return pdus[0]: this shows the oversized PDU was dropped, not kept for a
    // larger read, and the driver counted one oversized read.
    c.check(r->error == ERROR_MORE_DATA && next->data() == pdus[0] && after.oversized_reads == s.oversized_reads + 1,
            "a PDU larger than the read fails it with ERROR_MORE_DATA and is dropped",
            outcome(*r) + " / next " + outcome(*next));

    // Read failures are queued like PDUs and consumed one per read, in order; status 0 gives a
    // read that succeeds with 0 bytes.
    device.push_read_failure((LONG)0xC000009D);  // STATUS_DEVICE_NOT_CONNECTED
    device.push_read_failure(0);
    r1 = start_read(h, 1 << 20);
    r1->wait(h, 5000);
    r2 = start_read(h, 1 << 20);
    r2->wait(h, 5000);
    c.check(r1->error == ERROR_DEVICE_NOT_CONNECTED && r2->error == 0 && r2->bytes == 0,
            "scripted read failures: STATUS_DEVICE_NOT_CONNECTED, then a read of 0 bytes",
            outcome(*r1) + " / " + outcome(*r2));

    s = read_state(device);
    r = start_read(h, 1 << 20);
    // The read starts with nothing queued, so it is still pending when CancelIoEx reaches it.
    CancelIoEx(h, &r->ov);
    r->wait(h, 5000);
    after = read_state(device);
    c.check(r->error == ERROR_OPERATION_ABORTED && after.reads_cancelled == s.reads_cancelled + 1 &&
                after.pending_reads == 0,
            "CancelIoEx ends a waiting read with ERROR_OPERATION_ABORTED, seen by the driver", outcome(*r));

    // --- writes: each one PDU, completed at once
    const std::string small = pattern(100, 6);
    OpPtr w = start_write(h, small);
    w->wait(h, 5000);
    std::string taken;
    // take_written fetches from the control device what the service side wrote; each write must
    // arrive as exactly one PDU with the same bytes.
    bool took_it = device.take_written(&taken, 5000);
    c.check(w->at_once && w->bytes == small.size() && took_it && taken == small,
            "a write completes in the call with all its bytes, and is one PDU for the host side", outcome(*w));
    // Larger than a megabyte, so one write must carry the whole PDU, not a part of it.
    const std::string big = pattern((1 << 20) + 48, 7);
    w = start_write(h, big);
    w->wait(h, 5000);
    took_it = device.take_written(&taken, 5000);
    c.check(w->at_once && w->bytes == big.size() && took_it && taken == big, "a write of 1 MiB + 48 bytes likewise",
            outcome(*w));

    b = default_behaviour();
    b.write_mode = NXT_WRITE_FAIL;
    b.write_status = (int)0xC0000185;  // STATUS_IO_DEVICE_ERROR
    device.set_behaviour(b);
    w = start_write(h, small);
    w->wait(h, 5000);
    // poll_written false: a failed write left nothing for the host side to take.
    c.check(w->error == ERROR_IO_DEVICE && !device.poll_written(&taken), "a failing write: ERROR_IO_DEVICE, nothing kept",
            outcome(*w));
    b.write_mode = NXT_WRITE_PENDING;
    device.set_behaviour(b);
    s = read_state(device);
    w = start_write(h, small);
    // The pending write must not end within 200 ms; only the CancelIoEx below ends it.
    early = w->wait(h, 200);
    CancelIoEx(h, &w->ov);
    w->wait(h, 5000);
    after = read_state(device);
    c.check(!early && w->error == ERROR_OPERATION_ABORTED && after.writes_cancelled == s.writes_cancelled + 1,
            "a write left pending ends with CancelIoEx", outcome(*w));
    device.set_behaviour(default_behaviour());

    ULONGLONG t1 = GetTickCount64();
    // With nothing written, the take must time out; ControlDevice::control cancels its request
    // past the time-out, which pending_takes == 0 confirms. The 280 ms bound allows for tick
    // resolution against 300.
    bool none = !device.take_written(&taken, 300);
    ULONGLONG waited_ms = GetTickCount64() - t1;
    after = read_state(device);
    c.check(none && waited_ms >= 280 && after.pending_takes == 0,
            "a take with nothing written gives up after its 300 ms, cancelled in the driver",
            format("waited %llu ms, %s", waited_ms, describe_state(after).c_str()));

    // --- closing a handle with a read outstanding
    s = read_state(device);
    r = start_read(h, 1 << 20);
    // The read is still pending when the handle closes, so its end must come from the driver's own
    // cleanup or close handling.
    CloseHandle(h);
    // h is already closed, so no valid handle is passed; closed_ended only says whether the event
    // fired, and the error is reported as info, not checked.
    bool closed_ended = r->wait(INVALID_HANDLE_VALUE, 5000);
    after = read_state(device);
    // after is overwritten with the last state the wait read, whether or not the condition was
    // met.
    bool drained = device.wait_state(
        [](const nxt_state& st) { return st.open_service_handles == 0 && st.pending_reads == 0; }, 5000, &after);
    c.check(drained, "closing the handle with a read outstanding leaves no request in the driver",
            describe_state(after));
    // The deltas against s show which path cancelled the read; this line only informs and never
    // fails.
    c.info(format("that read %s (error %lu); driver: %u read(s) cancelled, %u by IRP_MJ_CLEANUP, %u by IRP_MJ_CLOSE; "
                  "%u cleanup(s), %u close(s)",
                  closed_ended ? "ended" : "did not end within 5 s", (unsigned long)r->error,
                  after.reads_cancelled - s.reads_cancelled, after.cancelled_by_cleanup - s.cancelled_by_cleanup,
                  after.cancelled_by_close - s.cancelled_by_close, after.cleanups - s.cleanups,
                  after.closes - s.closes));
    after = read_state(device);
    // The final balance: no handle and no request left, and every read counted either completed or
    // cancelled.
    c.check(after.open_service_handles == 0 && after.pending_reads == 0 && after.pending_writes == 0 &&
                after.pending_unplugs == 0 && after.reads == after.reads_completed + after.reads_cancelled,
            "every request ended: completed or cancelled, none pending", describe_state(after));
    return c.exit_code();
}

// ---- the service -------------------------------------------------------------------

DWORD service_state() {
    // Returns 0 on any failure (no SCM, no service, a failed query); 0 is not a SERVICE_* state,
    // so a caller comparing with SERVICE_RUNNING sees a failure.
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) return 0;
    SC_HANDLE svc = OpenServiceA(scm, kServiceName, SERVICE_QUERY_STATUS);
    DWORD state = 0;
    SERVICE_STATUS status;
    if (svc != nullptr && QueryServiceStatus(svc, &status)) state = status.dwCurrentState;
    if (svc != nullptr) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return state;
}

// Sends SERVICE_CONTROL_STOP, then polls every 50 ms until STOPPED or the deadline; `why` receives
// the failing call's error or the last state seen.
bool stop_service(DWORD timeout_ms, std::string* why) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (scm == nullptr) {
        *why = format("OpenSCManagerA: error %lu", (unsigned long)GetLastError());
        return false;
    }
    SC_HANDLE svc = OpenServiceA(scm, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS);
    bool ok = false;
    SERVICE_STATUS status;
    if (svc == nullptr) {
        *why = format("OpenServiceA: error %lu", (unsigned long)GetLastError());
    } else if (!ControlService(svc, SERVICE_CONTROL_STOP, &status)) {
        *why = format("ControlService: error %lu", (unsigned long)GetLastError());
    } else {
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        // The loop also ends when QueryServiceStatus fails; status then keeps the last value read,
        // first the one ControlService returned, and ok is decided from that.
        while (QueryServiceStatus(svc, &status) && status.dwCurrentState != SERVICE_STOPPED &&
               GetTickCount64() < deadline)
            Sleep(50);
        ok = status.dwCurrentState == SERVICE_STOPPED;
        if (!ok) *why = format("state %lu after %lu ms", (unsigned long)status.dwCurrentState, (unsigned long)timeout_ms);
    }
    if (svc != nullptr) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    return ok;
}

// The plug-in record the service makes of the emulator's device under bus
// `bus`, device `dev`: what the client announces, in the driver's layout.
std::string expected_plug_in(const UsbDeviceEmulator& emulator, uint32_t bus, uint32_t dev, bool printer) {
    // Builds the 20 bytes little-endian: the id in bytes 0 to 3, then vendor, product and release
    // in 16-bit pairs. Bus 3, device 1 gives id 0x00030001, bytes 01 00 03 00. Bytes 16 to 19 stay
    // zero. It reads interfaces[0], so the emulator must have at least one interface.
    const EmulatorOptions& o = emulator.options();
    unsigned char r[20] = {};
    const uint32_t id = (bus << 16) | dev;
    r[0] = id & 0xff;
    r[1] = (id >> 8) & 0xff;
    r[2] = (id >> 16) & 0xff;
    r[3] = (id >> 24) & 0xff;
    r[4] = o.vendor_id & 0xff;
    r[5] = o.vendor_id >> 8;
    r[6] = o.product_id & 0xff;
    r[7] = o.product_id >> 8;
    r[8] = o.device_release & 0xff;
    r[9] = o.device_release >> 8;
    r[10] = 3;  // high speed
    // The number of interfaces the emulator declares, cast to one byte.
    r[11] = static_cast<unsigned char>(o.interfaces.size());
    r[12] = o.interfaces[0].class_code;  // the first interface's triple
    r[13] = o.interfaces[0].subclass;
    r[14] = o.interfaces[0].protocol;
    // 1 only when the caller says the device is a printer; only printer_scenario passes true.
    r[15] = printer ? 1 : 0;
    return std::string(reinterpret_cast<const char*>(r), sizeof r);
}

// The common frame of the service scenarios: Windows Sockets for the emulated clients, a control
// device, and checks under the scenario's name. c and device are public, so the scenario functions
// use them directly.
class ServiceScenario {
public:
    explicit ServiceScenario(const std::string& name) : c(name) {
        WSADATA data;
        // winsock_ records whether WSAStartup succeeded, so the destructor calls WSACleanup only
        // then and ready fails its first check otherwise.
        winsock_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~ServiceScenario() {
        if (winsock_) WSACleanup();
    }

    // The driver fresh, with `behaviour`, the service running and nobody on
    // the driver; false (and a FAIL) otherwise.
    bool ready(const nxt_behaviour& behaviour) {
        if (!c.check(winsock_ && device.ok(), "Windows Sockets and the control device are there",
                     format("control device error %lu", (unsigned long)device.open_error())))
            return false;
        nxt_state s;
        // Waits up to 10 s for the previous session to drop its driver handle; the reset comes
        // after that, so the previous session's last requests do not enter this scenario's counts.
        bool idle = device.wait_state([](const nxt_state& st) { return st.open_service_handles == 0; }, 10000, &s);
        device.reset();
        device.set_behaviour(behaviour);
        DWORD state = service_state();
        return c.check(idle && state == SERVICE_RUNNING, "the service runs and holds no driver handle",
                       format("service state %lu; %s", (unsigned long)state, describe_state(s).c_str()));
    }

    // Starts `client` and waits until the service has it plugged in (plug-in
    // number `plug_ins`); false (and a FAIL) otherwise.
    bool imported(EmulatedClient& client, unsigned plug_ins, const std::string& label) {
        // The client must reach relaying within 15 s; its state name and failure text go into the
        // FAIL.
        bool relaying = client.start() && client.wait_for(EmulatedClient::State::relaying, 15000);
        if (!c.check(relaying, label + ": announced, listed and imported",
                     std::string(state_name(client.state())) + " " + client.failure()))
            return false;
        nxt_state s;
        // plug_ins counts every plug-in since the reset, so a second announcement of the same
        // device waits for 2, and policy_lying waits for 1, 2, then 3.
        return c.check(device.wait_state([&](const nxt_state& st) { return st.plug_ins >= plug_ins; }, 10000, &s),
                       label + ": the service plugged the device in", describe_state(s));
    }

    bool check_record(unsigned index, const std::string& expected, const std::string& what) {
        std::vector<nxt_plug_in_entry> plugs = device.plug_ins();
        // An index past the end of the list gives "none", which never equals the expected hex.
        std::string got = plugs.size() > index ? hex(plugs[index].record, 20) : "none";
        return c.check(got == bytes_hex(expected), what + ": " + got, "expected " + bytes_hex(expected) + ", got " + got);
    }

    // Waits for unplug number `count` and checks it names `port`.
    bool unplugged(unsigned count, int8_t port, const std::string& what, unsigned expected_outcome,
                   DWORD timeout_ms = 15000) {
        nxt_state s;
        bool seen = device.wait_state(
            [&](const nxt_state& st) { return st.unplugs >= count && st.pending_unplugs == 0; }, timeout_ms, &s);
        std::vector<nxt_unplug_entry> unplugs = device.unplugs();
        // The expected record is the port byte followed by three zeros: port 3 gives the bytes 03
        // 00 00 00.
        const std::string want = hex(std::string(1, (char)port).append(3, '\0').data(), 4);
        std::string got = unplugs.size() >= count ? hex(unplugs[count - 1].record, 4) : "none";
        // Exactly `count` unplugs, not at least that many: an extra unplug fails the check, as
        // does a wrong record or outcome.
        bool right = seen && unplugs.size() == count && got == want && unplugs[count - 1].outcome == expected_outcome;
        return c.check(right, what + " (unplug record " + want + ")",
                       format("%u unplugs, record %s, outcome %u; %s", (unsigned)unplugs.size(), got.c_str(),
                              unplugs.empty() ? 9u : unplugs.back().outcome, describe_state(s).c_str()));
    }

    // Nothing left in the driver: no handle, no request; every read completed
    // or cancelled, with `relays` reads cancelled (one per relay ended while
    // its read waited).
    bool nothing_left(unsigned relays, const std::string& what) {
        nxt_state s;
        bool drained = device.wait_state(
            [](const nxt_state& st) {
                return st.open_service_handles == 0 && st.pending_reads == 0 && st.pending_writes == 0 &&
                       st.pending_unplugs == 0;
            },
            10000, &s);
        // Every read completed or cancelled, and every write completed, so none was cancelled or
        // left over.
        bool balanced = s.reads == s.reads_completed + s.reads_cancelled && s.writes == s.writes_completed;
        // Cancelled by the service itself (CancelIoEx), not left to the handle's close.
        return c.check(drained && balanced && s.reads_cancelled == relays && s.cancelled_by_cleanup == 0 &&
                           s.cancelled_by_close == 0,
                       what + format(": driver handles closed, reads %u = %u completed + %u cancelled, none pending",
                                     s.reads, s.reads_completed, s.reads_cancelled),
                       describe_state(s));
    }

    Checks c;
    ControlDevice device;

private:
    bool winsock_ = false;
};

// 1 MiB out and back through the emulator's loopback, in 64 KiB transfers.
bool bulk_round_trip(VirtualHost& host, Checks& c) {
    // Sixteen chunks of 65536 bytes make 1048576; each chunk uses a different seed (100 to 115),
    // so a chunk returned out of place shows as a difference.
    std::string sent, returned;
    ULONGLONG t0 = GetTickCount64();
    for (unsigned chunk = 0; chunk < 16; ++chunk) {
        std::string data = pattern(65536, chunk + 100);
        TransferResult out = host.bulk_out(kEmulatorBulkOut, data);
        // A failed or short OUT ends the round trip with one FAIL naming the chunk; its IN is not
        // attempted.
        if (!out.ok() || out.actual_length != data.size())
            return c.check(false, "bulk 1 MiB", format("OUT %u: %s status %d actual %u", chunk, out.failure.c_str(),
                                                       out.status, out.actual_length));
        // The IN asks for 65536 bytes; the emulator's loopback returns what the OUT sent.
        TransferResult in = host.bulk_in(kEmulatorBulkIn, 65536);
        if (!in.ok()) return c.check(false, "bulk 1 MiB", format("IN %u: %s", chunk, in.failure.c_str()));
        sent += data;
        returned += in.data;
    }
    ULONGLONG took = GetTickCount64() - t0;
    // Compared whole at the end: size and content both.
    return c.check(returned.size() == 1048576 && returned == sent,
                   format("bulk: 1 MiB out to 0x02 and back from 0x81 in 64 KiB transfers, byte-exact (%llu ms)", took),
                   format("%zu bytes back, %s", returned.size(), returned == sent ? "same" : "different"));
}

bool iso_transfer(VirtualHost& host, Checks& c) {
    // Eight packets of 512 bytes starting at frame 100, as the check's text says.
    TransferResult iso = host.iso_in(kEmulatorIsoIn, 8, 512, 100);
    bool right = iso.ok() && iso.packets.size() == 8 && iso.packet_data.size() == 8;
    // Packet i must sit at offset i*512 and be 512 bytes long, and its byte j must be (100 + i +
    // j) & 0xff: packet 2, byte 300 must be 402 & 0xff = 146. `right` stops both loops at the
    // first mismatch.
    for (uint32_t i = 0; right && i < 8; ++i) {
        right = iso.packets[i].offset == i * 512 && iso.packets[i].actual_length == 512 &&
                iso.packet_data[i].size() == 512;
        for (uint32_t j = 0; right && j < 512; ++j)
            right = static_cast<uint8_t>(iso.packet_data[i][j]) == ((100 + i + j) & 0xff);
    }
    // When the transfer did not complete, its failure text is reported; otherwise its status and
    // packet count.
    return c.check(right, "isochronous IN from 0x83: 8 packets of 512 bytes from frame 100, each as the device made it",
                   iso.completed ? format("status %d, %zu packets", iso.status, iso.packets.size()) : iso.failure);
}

// An interrupt IN request that the device holds (nothing to report) is
// unlinked: the desktop gets the RET_UNLINK with -104, and the device goes on.
bool unlink_held_interrupt(VirtualHost& host, Checks& c) {
    // The header is built by hand: direction 1, the endpoint number from the low 4 bits of
    // kEmulatorInterruptIn, and 8 bytes asked for.
    PduHeader interrupt{};
    interrupt.direction = 1;
    interrupt.endpoint = kEmulatorInterruptIn & 0x0f;
    interrupt.data_length = 8;
    // submit_async does not wait for a reply; a result of 0 skips the unlink, and the default
    // TransferResult then fails the check.
    const uint32_t held = host.submit_async(interrupt);
    TransferResult unlinked = held != 0 ? host.unlink(held) : TransferResult();
    if (!c.check(unlinked.completed && unlinked.status == kStatusUnlinked,
                 "unlink of an interrupt IN request the device holds: RET_UNLINK with status -104",
                 unlinked.completed ? format("status %d", unlinked.status) : unlinked.failure))
        return false;
    // The loopback must return the same string, which shows the device still serves requests after
    // the unlink.
    TransferResult out = host.bulk_out(kEmulatorBulkOut, "after the unlink");
    TransferResult in = host.bulk_in(kEmulatorBulkIn, 512);
    return c.check(out.ok() && in.ok() && in.data == "after the unlink", "the device answers after the unlink",
                   out.ok() ? in.failure : out.failure);
}

int use_scenario() {
    // The full path through the service: import, a plug-in answered with port 3, enumeration, bulk
    // and isochronous transfers, then the client leaving.
    ServiceScenario s("use");
    nxt_behaviour b = default_behaviour();
    b.port = 3;
    if (!s.ready(b)) return 1;
    UsbDeviceEmulator emulator;
    EmulatedClient client(emulator, "1-1", kServicePort, 1, 2);
    if (!s.imported(client, 1, "device 1-1")) return 1;
    // Compared with a fixed literal rather than expected_plug_in, so the emulator's default
    // options are checked as well.
    s.check_record(0, std::string("\x02\x00\x01\x00\x34\x12\x78\x56\x00\x01\x03\x01\xff\x00\x00\x00\x00\x00\x00\x00", 20),
                   "plug-in record byte for byte");
    nxt_state st = read_state(s.device);
    s.c.check(st.open_service_handles == 1 && st.plug_ins == 1 && st.plug_ins_refused == 0,
              "one driver handle, one plug-in, answered with port 3", describe_state(st));

    ControlChannel channel(s.device);
    // The host side speaks through the control device with 10 s per request; kDeviceId matches the
    // client's bus 1, device 2.
    VirtualHost host(channel, 10000, kDeviceId);
    DeviceSummary summary = host.enumerate();
    s.c.check(summary.ok, "enumeration through the service: descriptors, address, strings, configuration",
              summary.failure);
    s.c.check(summary.device_descriptor == emulator.device_descriptor(), "device descriptor as the device has it",
              bytes_hex(summary.device_descriptor));
    s.c.check(summary.configuration_descriptor == emulator.configuration_descriptor(),
              "configuration descriptor as the device has it", bytes_hex(summary.configuration_descriptor));
    s.c.info(format("ID %04x:%04x \"%s\" \"%s\" serial \"%s\", %zu interface(s)", summary.vendor_id,
                    summary.product_id, summary.manufacturer.c_str(), summary.product.c_str(), summary.serial.c_str(),
                    summary.interfaces.size()));
    bulk_round_trip(host, s.c);
    iso_transfer(host, s.c);
    // Any PDU the host received without having asked for it.
    std::vector<std::string> stray = host.unexpected();
    s.c.check(stray.empty(), "no reply the host did not ask for", format("%zu unexpected PDUs", stray.size()));

    client.stop();
    s.unplugged(1, 3, "the client closing the connection ends the relay and unplugs port 3",
                NXT_UNPLUG_OUTCOME_COMPLETED);
    // One relay ended, so exactly one read was cancelled.
    s.nothing_left(1, "the relay ended with its read pending");
    return s.c.exit_code();
}

int replace_scenario() {
    ServiceScenario s("replace");
    nxt_behaviour b = default_behaviour();
    b.port = 4;
    if (!s.ready(b)) return 1;
    UsbDeviceEmulator first_device;
    EmulatedClient first(first_device, "1-1", kServicePort, 1, 2);
    if (!s.imported(first, 1, "first announcement of 1-1")) return 1;
    {
        // The channel and host are scoped to this check, so PDUs kept by the first channel are
        // gone before the second client takes over.
        ControlChannel channel(s.device);
        VirtualHost host(channel, 10000, kDeviceId);
        TransferResult d = host.get_device_descriptor();
        s.c.check(d.ok() && d.data == first_device.device_descriptor(), "the first client serves the device",
                  d.failure);
    }
    UsbDeviceEmulator second_device;
    EmulatedClient second(second_device, "1-1", kServicePort, 1, 2);
    if (!s.imported(second, 2, "second announcement of 1-1")) return 1;
    // The takeover shows as the service closing the first client's connection.
    s.c.check(first.wait_ended(10000) && first.state() == EmulatedClient::State::closed_by_service,
              "the service closed the first client's connection", state_name(first.state()));
    // The takeover unplugs the device once before plugging it in again.
    s.unplugged(1, 4, "the first relay ended with the device unplugged from port 4", NXT_UNPLUG_OUTCOME_COMPLETED);
    std::vector<nxt_plug_in_entry> plugs = s.device.plug_ins();
    s.c.check(plugs.size() == 2 && std::memcmp(plugs[0].record, plugs[1].record, 20) == 0,
              "plugged in again with the same record", format("%zu plug-ins", plugs.size()));
    {
        ControlChannel channel(s.device);
        VirtualHost host(channel, 10000, kDeviceId);
        TransferResult d = host.get_device_descriptor();
        // replies() == 1: the second emulator answered the one descriptor request, so requests now
        // go to the new client.
        s.c.check(d.ok() && second_device.replies() == 1, "the new client serves the device now",
                  format("%s, second device replies %llu", d.failure.c_str(),
                         (unsigned long long)second_device.replies()));
    }
    nxt_state st = read_state(s.device);
    s.c.check(st.open_service_handles == 1, "only the new session holds the driver", describe_state(st));
    second.stop();
    s.unplugged(2, 4, "the second client leaving unplugs port 4 again", NXT_UNPLUG_OUTCOME_COMPLETED);
    // Two relays ended, each with its read pending, so two cancelled reads are expected.
    s.nothing_left(2, "both relays ended with their reads pending");
    return s.c.exit_code();
}

int stop_scenario() {
    ServiceScenario s("stop");
    nxt_behaviour b = default_behaviour();
    b.port = 6;
    if (!s.ready(b)) return 1;
    UsbDeviceEmulator emulator;
    EmulatedClient client(emulator, "3-1", kServicePort, 3, 1);
    if (!s.imported(client, 1, "device 3-1")) return 1;
    // The record expected for bus 3, device 1, built from the emulator's options.
    s.check_record(0, expected_plug_in(emulator, 3, 1, false), "plug-in record of bus 3 device 1");
    std::string why;
    // Up to 30 s for STOPPED; this scenario does not start the service again.
    s.c.check(stop_service(30000, &why), "the service stops through the SCM", why);
    s.unplugged(1, 6, "stopping the service ends the relay and unplugs port 6", NXT_UNPLUG_OUTCOME_COMPLETED);
    s.nothing_left(1, "the relay ended with its read pending");
    s.c.check(client.wait_ended(10000) && client.state() == EmulatedClient::State::closed_by_service,
              "the client's connection was closed by the service", state_name(client.state()));
    return s.c.exit_code();
}

int printer_scenario() {
    ServiceScenario s("printer");
    nxt_behaviour b = default_behaviour();
    // 100 refusals are more than the attempts the check expects, so every attempt is refused.
    b.plug_in_refusals = 100;
    if (!s.ready(b)) return 1;
    EmulatorOptions options;
    options.interfaces = {ClassTriple{kPrinterInterfaceClass, 0, 0}};
    UsbDeviceEmulator printer(options);
    EmulatedClient client(printer, "2-1", kServicePort, 2, 1);
    bool relaying = client.start() && client.wait_for(EmulatedClient::State::relaying, 15000);
    // The service may close the connection before wait_for sees relaying, so either state passes.
    s.c.check(relaying || client.state() == EmulatedClient::State::closed_by_service,
              "printer 2-1 announced and imported", client.failure());
    s.c.check(client.wait_ended(20000) && client.state() == EmulatedClient::State::closed_by_service,
              "after the refusals the service closes the connection", state_name(client.state()));
    Sleep(1500);  // a sixth attempt would come within 500 ms
    std::vector<nxt_plug_in_entry> plugs = s.device.plug_ins();
    const std::string expected = expected_plug_in(printer, 2, 1, true);
    bool all_same = true, all_refused = true;
    std::string gaps;
    // min_gap starts at the largest value, so the first gap replaces it.
    unsigned long long min_gap = ~0ull, max_gap = 0;
    for (size_t i = 0; i < plugs.size(); ++i) {
        all_same = all_same && hex(plugs[i].record, 20) == bytes_hex(expected);
        all_refused = all_refused && plugs[i].refused;
        if (i > 0) {
            // The gap between successive attempts; five attempts give four gaps, e.g. "gaps 500
            // 501 499 500".
            unsigned long long gap = plugs[i].time_ms - plugs[i - 1].time_ms;
            gaps += format("%s%llu", i > 1 ? " " : "", gap);
            if (gap < min_gap) min_gap = gap;
            if (gap > max_gap) max_gap = gap;
        }
    }
    s.c.check(plugs.size() == 5 && all_refused, "exactly five plug-in attempts, all refused",
              format("%zu attempts", plugs.size()));
    s.c.check(all_same, "each with the printer flag set (byte 15) and class 7: " + bytes_hex(expected),
              plugs.empty() ? "none" : hex(plugs[0].record, 20));
    // The gaps must lie between 450 and 1500 ms around the 500 ms aimed at.
    s.c.check(plugs.size() == 5 && min_gap >= 450 && max_gap <= 1500, "500 ms apart (gaps " + gaps + " ms)",
              "gaps " + gaps);
    nxt_state st;
    bool closed = s.device.wait_state([](const nxt_state& x) { return x.open_service_handles == 0; }, 10000, &st);
    // reads == 0: a refused device never got a relay, and no unplug was sent.
    s.c.check(closed && st.unplugs == 0 && st.reads == 0, "no unplug, no relay, the driver handle closed",
              describe_state(st));
    return s.c.exit_code();
}

int unplug_never_scenario() {
    ServiceScenario s("unplug-never");
    nxt_behaviour b = default_behaviour();
    b.port = 5;
    // The unplug stays pending until the service itself gives up on it.
    b.unplug_mode = NXT_UNPLUG_NEVER;
    if (!s.ready(b)) return 1;
    {
        // Scoped, so the first client and emulator are destroyed before the same device is
        // announced again.
        UsbDeviceEmulator emulator;
        EmulatedClient client(emulator, "1-1", kServicePort, 1, 2);
        if (!s.imported(client, 1, "device 1-1")) return 1;
        client.stop();
        nxt_state st;
        bool asked = s.device.wait_state([](const nxt_state& x) { return x.unplugs >= 1; }, 10000, &st);
        // Right after it arrives, the unplug must be the one pending request.
        s.c.check(asked && st.pending_unplugs == 1, "the client leaving brings an unplug, left pending",
                  describe_state(st));
        // Up to 20 s for the service to cancel it; end_ms - time_ms is how long the unplug stayed,
        // expected between 9900 and 12000 ms.
        bool given_up = s.device.wait_state([](const nxt_state& x) { return x.unplugs_cancelled >= 1; }, 20000, &st);
        std::vector<nxt_unplug_entry> unplugs = s.device.unplugs();
        unsigned long long waited = unplugs.empty() ? 0 : unplugs[0].end_ms - unplugs[0].time_ms;
        s.c.check(given_up && unplugs.size() == 1 && unplugs[0].outcome == NXT_UNPLUG_OUTCOME_CANCELLED &&
                      unplugs[0].record[0] == 5 && waited >= 9900 && waited <= 12000,
                  format("the service cancels it after %llu ms (10000 expected)", waited), describe_state(st));
        s.nothing_left(1, "no request leaked: unplug cancelled, read cancelled");
    }
    DWORD state = service_state();
    s.c.check(state == SERVICE_RUNNING, "the service is still running", format("state %lu", (unsigned long)state));

    // And it goes on serving.
    s.device.set_behaviour(default_behaviour());
    UsbDeviceEmulator emulator;
    EmulatedClient client(emulator, "1-1", kServicePort, 1, 2);
    // The second plug-in since the reset, hence the count 2.
    if (!s.imported(client, 2, "the same device announced again")) return 1;
    ControlChannel channel(s.device);
    VirtualHost host(channel, 10000, kDeviceId);
    TransferResult d = host.get_device_descriptor();
    s.c.check(d.ok() && d.data == emulator.device_descriptor(), "the device is used again", d.failure);
    client.stop();
    // The default behaviour has port 1 and unplugs at once, so this unplug names port 1 and
    // completes.
    s.unplugged(2, 1, "and unplugged again, at once this time", NXT_UNPLUG_OUTCOME_COMPLETED);
    return s.c.exit_code();
}

int unplug_later_scenario() {
    ServiceScenario s("unplug-later");
    nxt_behaviour b = default_behaviour();
    b.port = 2;
    b.unplug_mode = NXT_UNPLUG_LATER;
    // Each unplug completes 3000 ms after it comes; unplugged waits up to 15 s, long enough for
    // it.
    b.unplug_delay_ms = 3000;
    if (!s.ready(b)) return 1;
    UsbDeviceEmulator emulator;
    EmulatedClient client(emulator, "1-1", kServicePort, 1, 2);
    if (!s.imported(client, 1, "device 1-1")) return 1;
    client.stop();
    s.unplugged(1, 2, "an unplug completed after 3000 ms is waited for, not cancelled", NXT_UNPLUG_OUTCOME_COMPLETED);
    std::vector<nxt_unplug_entry> unplugs = s.device.unplugs();
    unsigned long long took = unplugs.empty() ? 0 : unplugs[0].end_ms - unplugs[0].time_ms;
    // The recorded span must lie between 2900 and 4500 ms.
    s.c.check(took >= 2900 && took < 4500, format("it ended %llu ms after it came", took));
    s.nothing_left(1, "the relay ended with its read pending");
    return s.c.exit_code();
}

// A client that is not ours (the reference client, started by the script
// after it reset the driver): the device it announced under bus `bus`, device
// `dev` with the given IDs, plugged in, used, and left for the script to end.
// With `forwarded`, the device is a standard USB/IP server's, shared through a bridge.
int external_scenario(const std::vector<std::string>& args, bool forwarded) {
    // No ServiceScenario here: the driver is neither reset nor given a behaviour, because the
    // script reset it before starting the client, and Windows Sockets is not started.
    Checks c(forwarded ? "standard server through the bridge" : "reference client");
    // Exactly four arguments; exit 2 marks a usage error, as in main.
    if (args.size() != 4) {
        std::fprintf(stderr, "use: desktop external|forwarded BUS DEVICE VENDOR_HEX PRODUCT_HEX\n");
        return 2;
    }
    // Bus and device are decimal, vendor and product hexadecimal: "1234" gives 0x1234.
    const uint32_t bus = std::stoul(args[0]), dev = std::stoul(args[1]);
    EmulatorOptions options;
    // Only the forwarded device has the interrupt IN endpoint, so the emulator's descriptors must
    // include it only then.
    options.interrupt_in = forwarded;
    options.vendor_id = static_cast<uint16_t>(std::stoul(args[2], nullptr, 16));
    options.product_id = static_cast<uint16_t>(std::stoul(args[3], nullptr, 16));
    UsbDeviceEmulator same_device(options);
    ControlDevice device;
    nxt_state st;
    // Exactly one plug-in and one service handle: the device the script's client announced.
    bool plugged = device.wait_state([](const nxt_state& x) { return x.plug_ins >= 1; }, 15000, &st);
    if (!c.check(plugged && st.plug_ins == 1 && st.open_service_handles == 1, "the service plugged the device in",
                 describe_state(st)))
        return 1;
    std::vector<nxt_plug_in_entry> plugs = device.plug_ins();
    const std::string expected = expected_plug_in(same_device, bus, dev, false);
    std::string got = plugs.empty() ? "none" : hex(plugs[0].record, 20);
    c.check(got == bytes_hex(expected), "plug-in record byte for byte: " + got, "expected " + bytes_hex(expected));
    ControlChannel channel(device);
    // The device id is built from bus and device as expected_plug_in does.
    VirtualHost host(channel, 10000, (bus << 16) | dev);
    DeviceSummary summary = host.enumerate();
    c.check(summary.ok, "enumeration through the service", summary.failure);
    c.check(summary.device_descriptor == same_device.device_descriptor(),
            format("device descriptor of %04x:%04x as the emulator makes it", options.vendor_id, options.product_id),
            bytes_hex(summary.device_descriptor));
    c.check(summary.configuration_descriptor == same_device.configuration_descriptor(),
            "configuration descriptor as the emulator makes it", bytes_hex(summary.configuration_descriptor));
    c.info(format("\"%s\" \"%s\" serial \"%s\"", summary.manufacturer.c_str(), summary.product.c_str(),
                  summary.serial.c_str()));
    bulk_round_trip(host, c);
    iso_transfer(host, c);
    // Only the forwarded device has an interrupt IN endpoint to hold a request.
    if (forwarded) unlink_held_interrupt(host, c);
    c.check(host.unexpected().empty(), "no reply the host did not ask for");
    return c.exit_code();
}

// The client of external_scenario gone (the script interrupted it): the service
// ended its relay, unplugged the device from `port` and left nothing in the
// driver, every request completed or cancelled by the service itself.
int external_left_scenario(const std::vector<std::string>& args) {
    ServiceScenario s("reference client leaving");
    char* end = nullptr;
    // end stays null unless exactly one argument was parsed, so a wrong count falls into the usage
    // branch; "12x" leaves end at 'x' and fails too.
    const long port = args.size() == 1 ? std::strtol(args[0].c_str(), &end, 10) : -1;
    if (end == nullptr || *end != '\0' || port < 1 || port > 127) {
        std::fprintf(stderr, "use: desktop external-left PORT (1 to 127)\n");
        return 2;
    }
    // ready is not called: the driver and service stay in the state the script's client left them
    // in.
    if (!s.c.check(s.device.ok(), "the control device is there",
                   format("control device error %lu", (unsigned long)s.device.open_error())))
        return 1;
    // The range 1 to 127 keeps the port within int8_t.
    s.unplugged(1, static_cast<int8_t>(port), format("the relay ends and the device is unplugged from port %ld", port),
                NXT_UNPLUG_OUTCOME_COMPLETED);
    s.nothing_left(1, "the client's relay ended with its read pending");
    return s.c.exit_code();
}

// A request behind an unanswered one reaches the client at once: the service
// turns Nagle's algorithm off on the connection, or the request would wait for
// the client's delayed acknowledgement of the one before (40 ms and more).
int nagle_scenario() {
    // Times a request sent while the one before it is still unanswered, with a scripted client
    // whose replies are fixed before it starts.
    ServiceScenario s("nagle");
    nxt_behaviour b = default_behaviour();
    b.port = 5;
    if (!s.ready(b)) return 1;
    ScriptedClient client(kServicePort);
    client.answer(0x8005, device_list_reply_bytes({{make_device("1-1", 1, 2, 1), {InterfaceRecord{0xff, 0, 0, 0}}}}));
    client.answer(0x8003, import_reply_bytes(make_device("1-1", 1, 2, 1)));
    client.start();
    nxt_state st;
    // Imported only when the announcement was sent, the client's wait_received succeeded within 15
    // s, and the driver recorded a plug-in within 10 s.
    const bool imported = client.send(announcement_bytes({"1-1"})) && client.wait_received(16, 15000) &&
                          s.device.wait_state([](const nxt_state& x) { return x.plug_ins >= 1; }, 10000, &st);
    if (!s.c.check(imported, "device 1-1: announced, listed, imported and plugged in", describe_state(st))) return 1;
    std::string reply;
    // Requests go in through push_pdu, and the service's writes are taken back with 5 s each; per
    // the check's message, the result is a median of three, or -1 when one was lost.
    const double delay_ms = request_behind_unanswered_ms(
        client, 16, [&](const std::string& pdu) { s.device.push_pdu(pdu); },
        [&] { return s.device.take_written(&reply, 5000); });
    // Below 30 ms passes; a delay held back by Nagle's algorithm would be 40 ms or more.
    s.c.check(delay_ms >= 0 && delay_ms < 30, format("a request behind an unanswered one reached the client in %.1f ms", delay_ms),
              format("median of three %.1f ms (-1: lost); Nagle's algorithm holds it 40 ms or more", delay_ms));
    client.close();
    s.unplugged(1, 5, "the client closing the connection ends the relay and unplugs port 5",
                NXT_UNPLUG_OUTCOME_COMPLETED);
    s.nothing_left(1, "the relay ended with its read pending");
    return s.c.exit_code();
}

// The relay ends when the driver fails it: a write left pending (the service
// counts that as a failure), a write failed at once (its OVERLAPPED is never
// signalled, so the service must not wait on it), or a read that fails.
enum class RelayFailure { write_pending, write_failed, read_failed };

int relay_failure_scenario(RelayFailure failure) {
    // The names follow the order of RelayFailure's members, so the cast indexes the matching name.
    const char* names[] = {"write-pending", "write-failure", "read-failure"};
    ServiceScenario s(names[static_cast<int>(failure)]);
    nxt_behaviour b = default_behaviour();
    b.port = 9;
    if (!s.ready(b)) return 1;
    UsbDeviceEmulator emulator;
    EmulatedClient client(emulator, "1-1", kServicePort, 1, 2);
    if (!s.imported(client, 1, "device 1-1")) return 1;
    ControlChannel channel(s.device);
    // 3 s per request, shorter than elsewhere, so the request that never gets its reply fails
    // sooner.
    VirtualHost host(channel, 3000, kDeviceId);
    TransferResult first = host.get_device_descriptor();
    s.c.check(first.ok(), "the device works before the failure", first.failure);
    if (failure == RelayFailure::read_failed) {
        // The service's next read takes this failure, which ends the relay.
        s.device.push_read_failure((LONG)0xC000009D);  // STATUS_DEVICE_NOT_CONNECTED
    } else {
        // b still carries port 9; only the write mode and status change.
        b.write_mode = failure == RelayFailure::write_pending ? NXT_WRITE_PENDING : NXT_WRITE_FAIL;
        b.write_status = (int)0xC000009D;  // STATUS_DEVICE_NOT_CONNECTED
        s.device.set_behaviour(b);
        TransferResult d = host.get_device_descriptor();
        // d.completed false: the service's write of the reply never reached the host side.
        s.c.check(!d.completed, "a reply whose write does not complete never reaches the host", d.failure);
    }
    s.c.check(client.wait_ended(10000) && client.state() == EmulatedClient::State::closed_by_service,
              "the relay ends and the service closes the client's connection", state_name(client.state()));
    s.unplugged(1, 9, "the device is unplugged from port 9", NXT_UNPLUG_OUTCOME_COMPLETED);
    nxt_state st;
    bool drained = s.device.wait_state(
        [](const nxt_state& x) {
            return x.open_service_handles == 0 && x.pending_reads == 0 && x.pending_writes == 0;
        },
        10000, &st);
    // cancelled_by_close == 0: the service ended its own requests before closing the driver.
    const bool reads_ended = st.reads == st.reads_completed + st.reads_cancelled && st.cancelled_by_close == 0;
    switch (failure) {
    case RelayFailure::write_pending:
        // Both the pending write and the waiting read were cancelled, once each.
        s.c.check(drained && reads_ended && st.writes_cancelled == 1 && st.reads_cancelled == 1,
                  "the service cancelled its pending write and its pending read before closing the driver",
                  describe_state(st));
        break;
    case RelayFailure::write_failed:
        s.c.check(drained && reads_ended && st.writes_cancelled == 0 && st.reads_cancelled == 1,
                  "the failed write was not waited for; the pending read was cancelled before closing the driver",
                  describe_state(st));
        break;
    case RelayFailure::read_failed:
        // The failed read ended the relay, so no read was waiting to be cancelled.
        s.c.check(drained && reads_ended && st.reads_cancelled == 0,
                  "the failed read was the last: nothing cancelled, nothing left", describe_state(st));
        break;
    }
    return s.c.exit_code();
}

// ---- the administrator's policy (policy_checks.sh sets it with reg add) ----------------

// What one client answered: device lists and imports.
struct SetupCounts {
    // Atomic, because the exchange callback increments them while the scenario reads them.
    std::atomic<unsigned> lists{0};
    std::atomic<unsigned> imports{0};

    void watch(EmulatedClient& client) {
        // Only device-list and import exchanges are counted; other kinds are ignored.
        client.set_exchange_callback([this](const ClientExchange& e) {
            if (e.kind == ClientExchange::Kind::device_list) ++lists;
            if (e.kind == ClientExchange::Kind::import) ++imports;
        });
    }
};

// DeviceRules deny class=03 (HID) among others: a headset whose third interface
// is a HID button is refused at the device list (never asked for its import,
// never plugged in, its connection closed); a memory stick is plugged in and
// used by the desktop.
int policy_devices_scenario() {
    // A refused device, then an allowed one, both under the rules the policy script set.
    ServiceScenario s("policy: device rules");
    nxt_behaviour b = default_behaviour();
    b.port = 7;
    if (!s.ready(b)) return 1;
    {
        EmulatorOptions options;
        // Three interfaces, the third one HID (class 03).
        options.interfaces = {ClassTriple{0x01, 0x01, 0x00}, ClassTriple{0x01, 0x02, 0x00}, ClassTriple{0x03, 0x00, 0x00}};
        UsbDeviceEmulator headset(options);
        EmulatedClient client(headset, "6-1", kServicePort, 6, 1);
        SetupCounts counts;
        counts.watch(client);
        // The client must end within 15 s, having answered exactly one device list and no import.
        const bool ended = client.start() && client.wait_ended(15000);
        s.c.check(ended && client.state() == EmulatedClient::State::closed_by_service && counts.lists == 1 &&
                      counts.imports == 0,
                  "a headset with a HID button interface (01/01/00, 01/02/00, 03/00/00): listed, never asked for "
                  "its import, its connection closed",
                  format("%s, %u device lists, %u imports", state_name(client.state()), counts.lists.load(),
                         counts.imports.load()));
        Sleep(500);  // a plug-in that was going to come would have come
        nxt_state st = read_state(s.device);
        // No plug-in and no driver handle: the refused device never reached the driver.
        s.c.check(st.plug_ins == 0 && st.open_service_handles == 0, "the refused device was never plugged in",
                  describe_state(st));
    }
    EmulatorOptions options;
    // A mass-storage triple, not denied by the rules in force.
    options.interfaces = {ClassTriple{0x08, 0x06, 0x50}};
    UsbDeviceEmulator stick(options);
    EmulatedClient client(stick, "6-2", kServicePort, 6, 2);
    if (!s.imported(client, 1, "a memory stick (08/06/50)")) return 1;
    s.check_record(0, expected_plug_in(stick, 6, 2, false), "its plug-in record byte for byte");
    ControlChannel channel(s.device);
    // The device id is (6 << 16) | 2, matching the client's bus 6, device 2.
    VirtualHost host(channel, 10000, (6u << 16) | 2u);
    DeviceSummary summary = host.enumerate();
    s.c.check(summary.ok && summary.configuration_descriptor == stick.configuration_descriptor() &&
                  summary.interfaces.size() == 1 && summary.interfaces[0].interface_class == 0x08,
              "the desktop enumerates it: a mass-storage interface, descriptors as the device has them",
              summary.ok ? bytes_hex(summary.configuration_descriptor) : summary.failure);
    bulk_round_trip(host, s.c);
    client.stop();
    s.unplugged(1, 7, "the client leaving unplugs it from port 7", NXT_UNPLUG_OUTCOME_COMPLETED);
    s.nothing_left(1, "the relay ended with its read pending");
    return s.c.exit_code();
}

// DeviceRules deny class=03: devices whose descriptors present something else
// than their lists declared are unplugged at the reply that shows it, which
// never reaches the desktop: one that declares a vendor-specific interface and
// presents a boot keyboard, one that presents another vendor.
int policy_lying_scenario() {
    ServiceScenario s("policy: lying devices");
    nxt_behaviour b = default_behaviour();
    b.port = 8;
    if (!s.ready(b)) return 1;
    // Selects which lie each emulator tells: interfaces, vendor, or an interface association.
    enum class Shows { keyboard, another_vendor, network_function };
    struct Liar {
        const char* what;
        const char* bus_id;
        uint32_t device_number;
        Shows shows;
    };
    const Liar liars[] = {
        {"declares ff/00/00, presents a boot keyboard 03/01/01", "6-3", 3, Shows::keyboard},
        {"declares 1234:5678, presents 1111:5678", "6-4", 4, Shows::another_vendor},
        {"declares two ff/00/00 interfaces, presents them as one network function e0/01/03 (RNDIS)", "6-8", 8,
         Shows::network_function},
    };
    // How many liars so far; each adds one plug-in and one unplug, so imported waits for `count`
    // plug-ins and unplugged for `count` unplugs.
    unsigned count = 0;
    for (const Liar& liar : liars) {
        ++count;
        EmulatorOptions options;
        switch (liar.shows) {
            case Shows::keyboard:
                // The presented interfaces differ from the declared ones the list reports.
                options.presented_interfaces = std::vector<ClassTriple>{ClassTriple{0x03, 0x01, 0x01}};
                break;
            case Shows::another_vendor: options.presented_vendor_id = 0x1111; break;
            case Shows::network_function:
                options.interfaces = {ClassTriple{0xff, 0, 0}, ClassTriple{0xff, 0, 0}};
                options.interface_association = ClassTriple{0xe0, 0x01, 0x03};
                break;
        }
        UsbDeviceEmulator device(options);
        EmulatedClient client(device, liar.bus_id, kServicePort, 6, liar.device_number);
        if (!s.imported(client, count, std::string("a device that ") + liar.what)) return 1;
        // expected_plug_in reads the declared interfaces and vendor, not the presented ones, so
        // the plug-in must match what the device declared.
        s.check_record(count - 1, expected_plug_in(device, 6, liar.device_number, false),
                       "plugged in as it declared itself");
        ControlChannel channel(s.device);
        // 5 s per request, enough for the failed enumeration to end.
        VirtualHost host(channel, 5000, (6u << 16) | liar.device_number);
        DeviceSummary summary = host.enumerate();
        // The vendor lie shows in the device descriptor, the others in the configuration
        // descriptor; rfind(step, 0) == 0 checks that summary.failure starts with that step's
        // name.
        const char* step = liar.shows != Shows::another_vendor ? "configuration descriptor" : "device descriptor (64)";
        // vendor_id != 0x1111: the presented vendor never reached the host.
        s.c.check(!summary.ok && summary.failure.rfind(step, 0) == 0 && summary.interfaces.empty() &&
                      summary.vendor_id != 0x1111,
                  format("the desktop never gets the %s that shows it (enumeration stops there: %s)", step,
                         summary.failure.c_str()),
                  summary.ok ? "enumerated: " + bytes_hex(summary.configuration_descriptor) : summary.failure);
        s.unplugged(count, 8, "the device is unplugged from port 8", NXT_UNPLUG_OUTCOME_COMPLETED);
        s.c.check(client.wait_ended(10000) && client.state() == EmulatedClient::State::closed_by_service,
                  "the service closed the client's connection", state_name(client.state()));
        s.c.check(host.unexpected().empty(), "no reply reached the desktop that it did not ask for");
    }
    // `count` relays ended, each with a cancelled read.
    s.nothing_left(count, "every relay ended with its read pending");
    return s.c.exit_code();
}

// A policy change under a live device: a vendor-specific device (ff/00/00)
// the rules in force allow is plugged in and used, then `reg add` writes
// `deny class=ff`: the service unplugs it without a restart, and closes its
// client's connection.
int policy_live_scenario() {
    ServiceScenario s("policy: a change under a live device");
    nxt_behaviour b = default_behaviour();
    b.port = 12;
    if (!s.ready(b)) return 1;
    // The default options give a vendor-specific device, which the rules in force allow.
    UsbDeviceEmulator device{EmulatorOptions()};
    EmulatedClient client(device, "6-7", kServicePort, 6, 7);
    if (!s.imported(client, 1, "a vendor-specific device (ff/00/00) the rules allow")) return 1;
    ControlChannel channel(s.device);
    VirtualHost host(channel, 10000, (6u << 16) | 7u);
    const DeviceSummary summary = host.enumerate();
    s.c.check(summary.ok, "the desktop enumerates it", summary.failure);
    // The policy is changed by running reg add through std::system; its output is discarded, and
    // exit status 0 is expected.
    const int status = std::system(
        "reg add \"HKLM\\SOFTWARE\\Policies\\NXR\\UsbRedirect\" /v DeviceRules /t REG_MULTI_SZ "
        "/d \"deny class=ff # vendor-specific\" /f >NUL 2>&1");
    // Taken after reg add returns, for the info line below.
    const DWORD changed_at = GetTickCount();
    s.c.check(status == 0, "reg add writes DeviceRules \"deny class=ff\"", format("reg exit status %d", status));
    // Within a second is the aim; the bound is wide for a loaded machine.
    if (s.unplugged(1, 12, "the service unplugs the live device from port 12", NXT_UNPLUG_OUTCOME_COMPLETED, 20000))
        std::printf("info: unplugged %lu ms after reg add returned\n", (unsigned long)(GetTickCount() - changed_at));
    s.c.check(client.wait_ended(10000) && client.state() == EmulatedClient::State::closed_by_service,
              "the service closed the client's connection", state_name(client.state()));
    s.nothing_left(1, "the relay ended with its read pending");
    return s.c.exit_code();
}

// ---- the status command and its pipe ---------------------------------------------------

const char kStatusPipe[] = "\\\\.\\pipe\\NXRUsbRdrSvc.status";
// The DACL the service is expected to give its status pipe; it is compared with what pipe_security
// reads back after generic_rights.
const char kStatusPipeSecurity[] = "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)";

// The service's command line as the SCM starts it (its quoted path), or empty.
std::string service_command() {
    std::string command;
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE svc = scm != nullptr ? OpenServiceA(scm, kServiceName, SERVICE_QUERY_CONFIG) : nullptr;
    DWORD needed = 0;
    // The first call has no buffer and must fail with ERROR_INSUFFICIENT_BUFFER, setting `needed`;
    // any other outcome leaves the command empty.
    if (svc != nullptr && !QueryServiceConfigA(svc, nullptr, 0, &needed) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<char> buffer(needed);
        // The buffer holds both the struct and the strings it points into, so lpBinaryPathName is
        // copied before the buffer goes out of scope.
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
        if (QueryServiceConfigA(svc, config, needed, &needed) && config->lpBinaryPathName != nullptr)
            command = config->lpBinaryPathName;
    }
    if (svc != nullptr) CloseServiceHandle(svc);
    if (scm != nullptr) CloseServiceHandle(scm);
    return command;
}

struct ProgramRun {
    bool ran = false;
    DWORD exit_code = 0;
    std::string output;  // standard output and error together
};

// Runs `command_line` with its output in a pipe; waits for it at most `timeout_ms` after its output ends.
ProgramRun run_program(const std::string& command_line, DWORD timeout_ms) {
    ProgramRun run;
    // The handles are created inheritable; the read end is then made not inheritable, so only the
    // write end passes to the child.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return run;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The child gets this process's standard input; its output and error both go to the pipe.
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    PROCESS_INFORMATION process;
    std::vector<char> line(command_line.begin(), command_line.end());
    line.push_back('\0');
    const BOOL started =
        CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // The parent closes its copy of the write end at once, so once the child (and anyone it handed
    // the handle to) closes it, ReadFile fails or returns 0 and the loop ends.
    CloseHandle(write_end);
    if (started) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) run.output.append(buffer, got);
        // ran is true only when the process ended within `timeout_ms` after its output ended and
        // its exit code was read; a process still running then gives ran false.
        run.ran = WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0 &&
                  GetExitCodeProcess(process.hProcess, &run.exit_code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(read_end);
    return run;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Replaces each CR and LF with '|' so a program's output fits on one report line: "a\r\nb" becomes
// "a||b".
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = '|';
    return text;
}

// The DACL of the status pipe as a client's handle reads it back, in its string form.
std::string pipe_security(std::string* why) {
    // READ_CONTROL lets GetSecurityInfo read the DACL through this handle; the connection occupies
    // one pipe instance until CloseHandle.
    HANDLE pipe = CreateFileA(kStatusPipe, GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        *why = format("CreateFileA: error %lu", (unsigned long)GetLastError());
        return std::string();
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    char* text = nullptr;
    std::string sddl;
    // GetSecurityInfo returns its Win32 error directly rather than through GetLastError.
    const DWORD got = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                      nullptr, &descriptor);
    if (got != ERROR_SUCCESS) {
        *why = format("GetSecurityInfo: error %lu", (unsigned long)got);
    } else if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr)) {
        *why = format("ConvertSecurityDescriptorToStringSecurityDescriptorA: error %lu", (unsigned long)GetLastError());
    } else {
        sddl = text;
    }
    // Both the descriptor and the string are allocated by the system and freed with LocalFree.
    if (text != nullptr) LocalFree(text);
    if (descriptor != nullptr) LocalFree(descriptor);
    CloseHandle(pipe);
    return sddl;
}

// The same DACL with every right written as the system may map it for a
// pipe: GENERIC_ALL is FILE_ALL_ACCESS ("FA", 0x1f01ff) once applied.
std::string generic_rights(std::string sddl) {
    // Each form is replaced at every occurrence: ";FA;" becomes ";GA;". The search restarts from
    // the start each time and ends, because ";GA;" contains none of the forms.
    for (const char* mapped : {";FA;", ";0x1f01ff;", ";0x001f01ff;"})
        for (size_t at; (at = sddl.find(mapped)) != std::string::npos;) sddl.replace(at, std::strlen(mapped), ";GA;");
    return sddl;
}

int status_scenario() {
    ServiceScenario s("status");
    nxt_behaviour b = default_behaviour();
    b.port = 13;
    if (!s.ready(b)) return 1;
    // The quoted path as the SCM holds it; " status" is appended to run the same program's status
    // command.
    const std::string service = service_command();
    if (!s.c.check(!service.empty(), "the service's command line from the SCM", "QueryServiceConfigA failed")) return 1;
    UsbDeviceEmulator emulator;
    EmulatedClient client(emulator, "7-1", kServicePort, 7, 1);
    if (!s.imported(client, 1, "device 7-1")) return 1;

    const ProgramRun text = run_program(service + " status", 30000);
    // Matched as substrings of the output; 1234:5678 come from the emulator's default options.
    s.c.check(text.ran && text.exit_code == 0 && has(text.output, "NXR USB Redirect: 1 device live\n") &&
                  has(text.output, "\n\"7-1\" from 127.0.0.1:") && has(text.output, ": 1234:5678, device ") &&
                  has(text.output, "\n    driver port 13, live since "),
              "nxrservice status: exit 0, the device live: \"7-1\" from 127.0.0.1, 1234:5678, driver port 13",
              format("exit %lu: %s", (unsigned long)text.exit_code, one_line(text.output).c_str()));
    s.c.info(one_line(text.output));
    const ProgramRun json = run_program(service + " status --json", 30000);
    // compare(0, 33, ...) requires the output to begin with exactly those 33 characters, up to the
    // colon before the client's port.
    s.c.check(json.ran && json.exit_code == 0 && json.output.compare(0, 33, "{\"devices\":[{\"client\":\"127.0.0.1:") == 0 &&
                  has(json.output, "\",\"bus_id\":\"7-1\",\"vendor_id\":\"1234\",\"product_id\":\"5678\",") &&
                  has(json.output, "\"driver_port\":13,\"state\":\"live\",\"since\":\""),
              "nxrservice status --json: exit 0, client, bus_id 7-1, 1234:5678, driver_port 13, live",
              format("exit %lu: %s", (unsigned long)json.exit_code, one_line(json.output).c_str()));

    std::string why;
    const std::string sddl = pipe_security(&why);
    s.c.check(!sddl.empty() && generic_rights(sddl) == kStatusPipeSecurity,
              format("the status pipe's DACL read back from a client's handle is the service's %s (read: %s)",
                     kStatusPipeSecurity, sddl.c_str()),
              why.empty() ? "read " + sddl : why);

    client.stop();
    s.unplugged(1, 13, "the client leaving unplugs port 13", NXT_UNPLUG_OUTCOME_COMPLETED);
    s.nothing_left(1, "the relay ended with its read pending");
    const ProgramRun after = run_program(service + " status", 30000);
    const ProgramRun after_json = run_program(service + " status --json", 30000);
    // compare(0, 14, ...) requires an empty devices array followed by a comma at the very start.
    s.c.check(after.ran && after.exit_code == 0 && has(after.output, "NXR USB Redirect: no device live\n") &&
                  !has(after.output, "7-1") && after_json.exit_code == 0 &&
                  after_json.output.compare(0, 14, "{\"devices\":[],") == 0,
              "once its client has left, the device is in neither form",
              one_line(after.output) + " / " + one_line(after_json.output));
    return s.c.exit_code();
}

bool start_service(DWORD timeout_ms, std::string* why) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    // When OpenSCManagerA fails, svc stays null and `why` reports that call's error.
    SC_HANDLE svc = scm != nullptr ? OpenServiceA(scm, kServiceName, SERVICE_START | SERVICE_QUERY_STATUS) : nullptr;
    bool ok = false;
    if (svc == nullptr) {
        *why = format("OpenServiceA: error %lu", (unsigned long)GetLastError());
    } else if (!StartServiceA(svc, 0, nullptr)) {
        *why = format("StartServiceA: error %lu", (unsigned long)GetLastError());
    } else {
        SERVICE_STATUS status;
        const ULONGLONG deadline = GetTickCount64() + timeout_ms;
        // Polls every 50 ms until RUNNING or the deadline, which also bounds the listener probe
        // below.
        while (QueryServiceStatus(svc, &status) && status.dwCurrentState != SERVICE_RUNNING &&
               GetTickCount64() < deadline)
            Sleep(50);
        // RUNNING comes before the listener: the next scenario connects at once.
        while (status.dwCurrentState == SERVICE_RUNNING && !ok && GetTickCount64() < deadline) {
            // Probes the service's port every 100 ms until a connection succeeds, under the same
            // deadline.
            SOCKET probe = connect_local(kServicePort);
            ok = probe != INVALID_SOCKET;
            if (ok)
                closesocket(probe);
            else
                Sleep(100);
        }
        if (!ok) *why = format("state %lu, nothing listening after %lu ms", (unsigned long)status.dwCurrentState,
                               (unsigned long)timeout_ms);
    }
    if (svc != nullptr) CloseServiceHandle(svc);
    if (scm != nullptr) CloseServiceHandle(scm);
    return ok;
}

// A caller that connects to the status pipe and sends nothing holds an
// instance until its deadline (2 s); the stop does not wait for it.
int status_stop_scenario() {
    ServiceScenario s("status-stop");
    if (!s.ready(default_behaviour())) return 1;
    const std::string service = service_command();
    // Opened overlapped, so a read can stay pending while the service stops.
    HANDLE silent = CreateFileA(kStatusPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (!s.c.check(silent != INVALID_HANDLE_VALUE, "a caller connects to the status pipe and sends nothing",
                   format("CreateFileA: error %lu", (unsigned long)GetLastError())))
        return 1;
    // A 16-byte read with nothing sent: it ends only when the service closes its end of the pipe.
    OpPtr read = start_read(silent, 16);
    const ULONGLONG asked = GetTickCount64();
    std::string why;
    const bool stopped = stop_service(30000, &why);
    const ULONGLONG took = GetTickCount64() - asked;
    s.c.check(stopped, format("the service reaches STOPPED with the silent caller connected (%llu ms)", took), why);
    // Must be below 2000 ms, so the stop did not wait out the silent caller's deadline.
    s.c.check(took < 2000, "STOPPED before the silent caller's deadline (2000 ms) would have let it go",
              format("%llu ms", took));
    const bool ended = read->wait(silent, 10000);
    // Not finished in the call, with a nonzero error other than ERROR_OPERATION_ABORTED: the read
    // ended because the service closed the pipe, not because this side cancelled it.
    s.c.check(ended && !read->at_once && read->error != 0 && read->error != ERROR_OPERATION_ABORTED,
              format("the service closed the silent caller's pipe (read ended with error %lu)",
                     (unsigned long)read->error),
              ended ? format("error %lu, %lu bytes", (unsigned long)read->error, (unsigned long)read->bytes)
                    : "its read is still pending");
    // The read Op is freed only later, at scope end; OpRelease deletes it once its event has
    // fired.
    CloseHandle(silent);
    const ProgramRun gone = run_program(service + " status", 30000);
    // Exit 1, with the not-running message naming the status pipe.
    s.c.check(gone.ran && gone.exit_code == 1 &&
                  has(gone.output, "nxrservice status: the service is not running (no status pipe "
                                   "\\\\.\\pipe\\NXRUsbRdrSvc.status)\n"),
              "nxrservice status with the service stopped: exit 1 and why on standard error",
              format("exit %lu: %s", (unsigned long)gone.exit_code, one_line(gone.output).c_str()));
    // Up to 60 s; the service is left running and listening for the scenario after this one.
    s.c.check(start_service(60000, &why), "the service runs again and listens", why);
    return s.c.exit_code();
}

}  // namespace

int main(int argc, char** argv) {
    // Scenarios that take arguments are matched on argv[1] alone and check their own arguments.
    if (argc >= 2 && std::strcmp(argv[1], "external") == 0)
        return external_scenario(std::vector<std::string>(argv + 2, argv + argc), false);
    if (argc >= 2 && std::strcmp(argv[1], "forwarded") == 0)
        return external_scenario(std::vector<std::string>(argv + 2, argv + argc), true);
    if (argc >= 2 && std::strcmp(argv[1], "external-left") == 0)
        return external_left_scenario(std::vector<std::string>(argv + 2, argv + argc));
    // Every other scenario needs exactly one argument; anything else becomes empty and reaches the
    // usage text with exit 2.
    const std::string scenario = argc == 2 ? argv[1] : "";
    if (scenario == "driver") return driver_checks();
    if (scenario == "use") return use_scenario();
    if (scenario == "replace") return replace_scenario();
    if (scenario == "stop") return stop_scenario();
    if (scenario == "printer") return printer_scenario();
    if (scenario == "nagle") return nagle_scenario();
    if (scenario == "unplug-never") return unplug_never_scenario();
    if (scenario == "unplug-later") return unplug_later_scenario();
    if (scenario == "write-pending") return relay_failure_scenario(RelayFailure::write_pending);
    if (scenario == "write-failure") return relay_failure_scenario(RelayFailure::write_failed);
    if (scenario == "read-failure") return relay_failure_scenario(RelayFailure::read_failed);
    if (scenario == "policy-devices") return policy_devices_scenario();
    if (scenario == "policy-lying") return policy_lying_scenario();
    if (scenario == "policy-live") return policy_live_scenario();
    if (scenario == "status") return status_scenario();
    if (scenario == "status-stop") return status_stop_scenario();
    std::fprintf(stderr,
                 "use: desktop driver | use | replace | stop | printer | unplug-never | unplug-later | write-pending |"
                 " write-failure | read-failure | policy-devices | policy-lying | policy-live |"
                 " status | status-stop | external|forwarded BUS DEVICE VENDOR PRODUCT | external-left PORT\n");
    return 2;
}
