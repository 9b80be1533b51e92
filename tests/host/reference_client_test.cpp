// nxr-client's program logic, run in-process: against the whole service on the
// stand-in (import, USB traffic through the relay, the service's stop), and
// against a scripted service for every other way the program ends.
#include "driver/driver_interface.h"
#include "host/device_scripts.h"
#include "host/host_fixture.h"
#include "kestro/service_host/service.h"
#include "log/event_log.h"
#include "policy_registry/policy_registry.h"
#include "peers/reference_client/local_peer.h"
#include "peers/reference_client/reference_client.h"
#include "peers/scripted_client.h"
#include "peers/usb_device_emulator.h"
#include "peers/virtual_host.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace peers;

namespace {


// The program's lines, as it would print them.
struct Lines {
    // Guards out, err and on_line; taken_out and taken_err copy under it, so a test can read the
    // lines while the program is still adding to them.
    std::mutex mutex;
    std::vector<std::string> out;
    std::vector<std::string> err;
    // Set before the run starts, or before its first line. ProgramRun reads it under the mutex,
    // then calls it after releasing the lock, so a hook may take the mutex itself (through
    // taken_out) without deadlocking.
    std::function<void(const std::string&)> on_line;  // called with each out line
    // Atomic because the test thread, InterruptAtEnd, ProgramRun's timeout and an on_line hook all
    // set it while client_main polls it on its own thread.
    std::atomic<bool> interrupted{false};              // the user's Ctrl-C

    // Returns a copy taken under the lock, not a reference, so a caller can go on using it while
    // the program keeps printing.
    std::vector<std::string> taken_out() {
        std::lock_guard<std::mutex> guard(mutex);
        return out;
    }
    std::vector<std::string> taken_err() {
        std::lock_guard<std::mutex> guard(mutex);
        return err;
    }
};

// Runs client_main with `arguments` on a thread of its own; gives up (by
// interrupting it) after 30 s, so that a hang fails the test instead of stalling it.
class ProgramRun {
public:
    // Prepends the program name so the vector looks like a full argv. `this` is captured, so the
    // object must stay put while the program runs, and `lines` must outlive it.
    ProgramRun(std::vector<std::string> arguments, Lines& lines) : lines_(lines) {
        arguments.insert(arguments.begin(), "nxr-client");
        // std::launch::async puts client_main on its own thread at once. The future's destructor
        // waits for that thread, so a run that is never interrupted holds the test at its end.
        result_ = std::async(std::launch::async, [this, arguments] {
            return peers::reference_client::client_main(
                arguments,
                [this](const std::string& line) {
                    // Copied under the lock and called after it is released, so the hook runs
                    // without the mutex held.
                    std::function<void(const std::string&)> hook;
                    {
                        std::lock_guard<std::mutex> guard(lines_.mutex);
                        lines_.out.push_back(line);
                        hook = lines_.on_line;
                    }
                    if (hook) hook(line);
                },
                [this](const std::string& line) {
                    std::lock_guard<std::mutex> guard(lines_.mutex);
                    lines_.err.push_back(line);
                },
                lines_.interrupted);
        });
    }
    // The exit status; -1 when it had to be interrupted to end.
    int exit_status() {
        // This takes the future's result, so exit_status can be called only once for each run.
        if (result_.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return result_.get();
        // Ctrl-C is simulated after 30 s. get() then waits for the program to notice the flag and
        // return, and whatever status it returns is replaced by -1.
        lines_.interrupted = true;
        result_.get();
        return -1;
    }

private:
    Lines& lines_;
    std::future<int> result_;
};

// Interrupts programs when a test ends, so that a failed assertion leaves none
// running while their runs are awaited.
struct InterruptAtEnd {
    // Each test declares its InterruptAtEnd after its ProgramRun. Locals are destroyed in reverse
    // order, so the flags are set before the future's destructor waits. An ASSERT that leaves the
    // test early therefore still ends every program.
    std::vector<Lines*> runs;
    ~InterruptAtEnd() {
        for (Lines* lines : runs) lines->interrupted = true;
    }
};

// Puts a newline after every line, including the last, so a search for "\n" + line + "\n" finds
// any line but the first.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// ---- against the service ----------------------------------------------------------

// The whole service, on its own port 9527 (OwnServicePort), as the program's
// default port.
class ReferenceClientServiceTest : public WholeServiceTest {
protected:
    // The setup device must be registered before the service process starts. The test waits for
    // the service to report SERVICE_RUNNING and for its port to accept connections, so a client
    // started afterwards does not race the service's start.
    void SetUp() override {
        WholeServiceTest::SetUp();
        standin::set_setup_devices({standin::SetupDevice{{"root\\NXRUSBRedirect"}, false, kRedirectDriverPath}});
        service = std::make_unique<standin::ScmProcess>(run_service_process);
        ASSERT_TRUE(service->wait_for_state(SERVICE_RUNNING));
        ASSERT_TRUE(wait_until_port_accepts(kServicePort));
    }
    // The service is stopped before the setup devices are cleared, the reverse of SetUp, so the
    // service never runs without its device.
    void TearDown() override {
        service.reset();
        standin::set_setup_devices({});
        WholeServiceTest::TearDown();
    }

    // Records each plug-in and unplug the service sends to the driver. The tests poll
    // plugin_records() to learn that an import has reached the driver.
    standin::ScriptedDriver driver{kRedirectDriverPath};
    std::unique_ptr<standin::ScmProcess> service;
};

TEST_F(ReferenceClientServiceTest, PrintsEachExchangeOfTheImportAndTheRelayUntilTheServiceStops) {
    Lines lines;
    ProgramRun run({"--host", "localhost", "--bus-id", "2-4", "--bus", "2", "--device", "4"}, lines);
    // Polls every 5 ms for up to 10 s until the service has plugged the device in, which means the
    // client's import has gone through.
    for (int waited = 0; waited < 10000 && driver.plugin_records().empty(); waited += 5) Sleep(5);
    ASSERT_EQ(driver.plugin_records().size(), 1u) << joined(lines.taken_out());

    // The id matches --bus 2 --device 4 given to the program, packed as the other tests pack
    // theirs.
    VirtualHost host(driver, 10000, 0x00020004);
    ASSERT_TRUE(host.enumerate().ok);
    // Each transfer of the desktop's side and the line it must show up as.
    std::vector<std::string> expected_lines;
    // A fatal ASSERT inside the lambda leaves only the lambda. The test goes on, but
    // expected_lines then lacks that transfer's line.
    auto expect = [&](const TransferResult& result, const std::string& submit, const std::string& reply) {
        ASSERT_TRUE(result.completed) << result.failure;
        // Read right after each transfer, so the number is the one the host gave the submit it
        // just completed.
        const std::string seq = "#" + std::to_string(host.last_sequence_number());
        expected_lines.push_back("<- submit " + seq + " " + submit + "  -> reply " + reply);
    };
    // Bulk OUT of 1000 bytes goes into the default loopback. The bulk IN after it asks for up to
    // 4096 bytes and gets back exactly those 1000.
    expect(host.bulk_out(kEmulatorBulkOut, std::string(1000, 'x')), "ep 2 OUT bulk 1000 bytes", "status 0, 1000 bytes");
    expect(host.bulk_in(kEmulatorBulkIn, 4096), "ep 1 IN bulk 4096 bytes", "status 0, 1000 bytes");
    expect(host.iso_in(kEmulatorIsoIn, 4, 256, 7), "ep 3 IN isochronous 4 packets, 1024 bytes",
           "status 0, 1024 bytes in 4 packets");
    // This vendor request is answered with a stall. It is the one stalled submit the summary must
    // count.
    expect(host.control_transfer(setup_packet(0x40, 0x17, 0x1234, 0x0001, 0)),
           "ep 0 OUT vendor request 0x17 (value 0x1234, index 0x0001) 0 bytes", "status -32 (stall), 0 bytes");
    expect(host.get_string(2), "ep 0 IN GET_DESCRIPTOR(string 2) 255 bytes", "status 0, 36 bytes");
    // The host numbers its submits from 1 without gaps, starting with enumeration's
    // GET_DESCRIPTOR. So the last number counts every submit the relay carried, those of
    // enumeration included.
    const uint32_t submits = host.last_sequence_number();

    // The stop is the service's end of the connection, and the program must treat it as a normal
    // finish, exit status kExitOk.
    EXPECT_EQ(service->control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
    ASSERT_EQ(run.exit_status(), peers::reference_client::kExitOk);
    const std::vector<std::string> out = lines.taken_out();
    const std::string text = joined(out);

    const std::vector<std::string> opening = {
        "connecting to localhost:9527 with device 2-4 (bus 2, device 4, 1234:5678)",
        "-> announced 2-4",
        "<- device-list request  -> device list: 1 device (2-4 1234:5678, 1 interface class ff/00/00)",
        "<- import request  -> import reply 2-4 (bus 2, device 4)",
        "<- submit #1 ep 0 IN GET_DESCRIPTOR(device) 64 bytes  -> reply status 0, 18 bytes",
    };
    // Requires room for the opening lines plus the two closing lines, the closed connection and
    // the summary. The subtraction in relay_lines below cannot then wrap.
    ASSERT_GE(out.size(), opening.size() + 2) << text;
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + opening.size()), opening) << text;
    for (const std::string& line : expected_lines)
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;

    // Between the import and the end: one line per submit, in order, the request with its reply.
    const size_t first_relay = 4;
    // For example, 12 submits give 4 + 12 + 2 = 18 lines, so 18 - 4 - 2 = 12 relay lines, which
    // must equal the submit count.
    const size_t relay_lines = out.size() - first_relay - 2;
    EXPECT_EQ(relay_lines, submits) << text;
    // [^!>]* refuses any "!!" (not answered) or extra "->" inside the request part. Each relay
    // line must therefore hold one request and its reply.
    const std::regex relay_line("<- submit #([0-9]+) ep [0-9]+ (IN|OUT) [^!>]* [0-9]+ bytes?  -> reply status "
                                "-?[0-9]+( \\(stall\\))?, [0-9]+ bytes?( in [0-9]+ packets?)?");
    for (size_t i = first_relay; i < first_relay + relay_lines; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(out[i], match, relay_line)) << out[i];
        // The program must print submits in the order it got them, numbered 1, 2, 3 with no gap or
        // repeat.
        EXPECT_EQ(match[1].str(), std::to_string(i - first_relay + 1)) << out[i];
    }

    EXPECT_EQ(out[out.size() - 2], "<- the service closed the connection");
    // The counts come from the run itself: one list, one import, every submit with the single
    // vendor-request stall, and nonzero byte counts either way. "plain" closes the line because no
    // TLS option was given.
    const std::regex summary("summary: the service closed the connection; answered 1 device-list request, "
                             "1 import request and " + std::to_string(submits) +
                             " submits \\(1 stalled\\); [1-9][0-9]* bytes received, [1-9][0-9]* bytes sent; plain");
    EXPECT_TRUE(std::regex_match(out.back(), summary)) << out.back();
    EXPECT_TRUE(lines.taken_err().empty());
}

// --bulk sink-source through the service: bulk OUT transfers far past the
// loopback's 64 KiB are taken whole, bulk IN transfers come back whole with
// the source's pattern, so a desktop can stream either way; loopback is the
// default, and names it.
TEST_F(ReferenceClientServiceTest, BulkSinkSourceTakesAndGivesWholeTransfers) {
    // Both modes run against the same service in one test, so plug-in records pile up. Each pass
    // waits for one more record rather than for the first.
    for (const char* mode : {"sink-source", "loopback"}) {
        SCOPED_TRACE(mode);
        // In sink-source every transfer is taken or given whole. In loopback the queue holds 65536
        // bytes, so the first OUT fills it and later ones are taken with 0 bytes.
        const bool streams = std::string(mode) == "sink-source";
        const size_t plugs_before = driver.plugin_records().size();
        Lines lines;
        ProgramRun run({"--bus-id", "3-2", "--bus", "3", "--device", "2", "--bulk", mode}, lines);
        for (int waited = 0; waited < 10000 && driver.plugin_records().size() == plugs_before; waited += 5) Sleep(5);
        ASSERT_EQ(driver.plugin_records().size(), plugs_before + 1) << joined(lines.taken_out());
        VirtualHost host(driver, 10000, 0x00030002);
        ASSERT_TRUE(host.enumerate().ok);
        const std::string data(1048528, 'd');  // the largest data stage a PDU carries
        // For example, in loopback the three OUT transfers report 65536, 0 and 0, and the IN
        // brings back the first 65536 bytes queued. In sink-source every transfer reports all
        // 1048528 bytes.
        const uint32_t expected = streams ? 1048528u : 65536u;
        for (int i = 0; i < 3; ++i) {
            const TransferResult out = host.bulk_out(kEmulatorBulkOut, data);
            ASSERT_TRUE(out.ok()) << out.failure;
            EXPECT_EQ(out.actual_length, streams ? expected : (i == 0 ? expected : 0u)) << "transfer " << i;
        }
        const TransferResult in = host.bulk_in(kEmulatorBulkIn, 1048528);
        ASSERT_TRUE(in.ok()) << in.failure;
        EXPECT_EQ(in.actual_length, expected);
        // Sink-source answers with its own generated pattern, not the data sent. Loopback returns
        // a prefix of what it queued.
        EXPECT_TRUE(in.data == (streams ? peers::emulator_source_data(expected) : data.substr(0, expected)))
            << "the source's pattern, or what the loopback queued";
        // Interrupting is how each pass ends its program. The help text counts an interrupt as
        // exit status 0.
        lines.interrupted = true;
        ASSERT_EQ(run.exit_status(), peers::reference_client::kExitOk);
    }
}

// The device the options describe: the device list and the import (so the
// plug-in record) carry the declared identity and interfaces, the descriptors
// the desktop reads what the device presents. Without a policy the service
// passes the lie on as it is.
TEST_F(ReferenceClientServiceTest, TheListsCarryWhatTheOptionsDeclareAndTheDescriptorsWhatTheyPresent) {
    Lines lines;
    ProgramRun run({"--bus-id", "3-1", "--bus", "3", "--device", "1", "--vendor", "0abc", "--product", "0def",
                    "--device-class", "ef/02/01", "--interface", "08/06/50", "--interface=3/0/1", "--present-vendor",
                    "1111", "--present-interface", "03/01/01"},
                   lines);
    // Set up right after the run starts, so any failing ASSERT below still interrupts the program
    // before the run's future is awaited.
    InterruptAtEnd interrupt_at_end{{&lines}};
    for (int waited = 0; waited < 10000 && driver.plugin_records().empty(); waited += 5) Sleep(5);
    ASSERT_EQ(driver.plugin_records().size(), 1u) << joined(lines.taken_out());
    PlugInRecord record;
    // The driver keeps each record as raw bytes. They are copied into the struct, not cast, so the
    // check does not depend on the buffer's alignment.
    std::memcpy(&record, driver.plugin_records()[0].data(), sizeof record);
    EXPECT_EQ(record.vendor_id, 0x0abc);
    EXPECT_EQ(record.product_id, 0x0def);
    // Two --interface options were given, and the record takes its class triple from the first of
    // them, 08/06/50.
    EXPECT_EQ(record.interface_count, 2);
    EXPECT_EQ(record.interface_class, 0x08);
    EXPECT_EQ(record.interface_subclass, 0x06);
    EXPECT_EQ(record.interface_protocol, 0x50);

    VirtualHost host(driver, 10000, 0x00030001);
    const DeviceSummary device = host.enumerate();
    ASSERT_TRUE(device.ok) << device.failure;
    // The descriptors show the presented vendor 1111 but keep product 0def, which nothing
    // overrode. The device class comes from --device-class because no --present-device-class was
    // given.
    EXPECT_EQ(device.vendor_id, 0x1111);
    EXPECT_EQ(device.product_id, 0x0def);
    EXPECT_EQ(device.device_class, 0xef);
    EXPECT_EQ(device.device_subclass, 0x02);
    EXPECT_EQ(device.device_protocol, 0x01);
    // The single --present-interface replaces both declared interfaces in what the device shows,
    // but the endpoints stay those of the emulator's first interface.
    ASSERT_EQ(device.interfaces.size(), 1u);
    EXPECT_EQ(device.interfaces[0].interface_class, 0x03);
    EXPECT_EQ(device.interfaces[0].interface_subclass, 0x01);
    EXPECT_EQ(device.interfaces[0].interface_protocol, 0x01);
    EXPECT_EQ(device.interfaces[0].endpoints.size(), 3u) << "the first interface keeps the endpoints";
    // Bulk traffic still goes through the loopback, whatever identity the device shows.
    ASSERT_TRUE(host.bulk_out(kEmulatorBulkOut, "lies").ok());
    EXPECT_EQ(host.bulk_in(kEmulatorBulkIn, 512).data, "lies");

    EXPECT_EQ(service->control(SERVICE_CONTROL_STOP), (DWORD)NO_ERROR);
    ASSERT_EQ(run.exit_status(), peers::reference_client::kExitOk);
    const std::vector<std::string> out = lines.taken_out();
    const std::vector<std::string> opening = {
        "connecting to 127.0.0.1:9527 with device 3-1 (bus 3, device 1, 0abc:0def)",
        "presenting otherwise: 1111:0def, device class ef/02/01, 1 interface class 03/01/01",
        "-> announced 3-1",
        "<- device-list request  -> device list: 1 device (3-1 0abc:0def, device class ef/02/01, 2 interfaces class "
        "08/06/50, 03/00/01)",
        "<- import request  -> import reply 3-1 (bus 3, device 1)",
    };
    ASSERT_GE(out.size(), opening.size()) << joined(out);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + opening.size()), opening) << joined(out);
}

// nxr-client --listen, a standard USB/IP server, shared through the service by
// nxr-client --forward: the desktop uses the device as if it were attached.
TEST_F(ReferenceClientServiceTest, AStandardServersDeviceWorksThroughTheBridge) {
    Lines server_lines;
    // The standard server listens on 3240. The test waits until that port accepts before starting
    // the bridge, so the bridge's first connection to the server cannot be refused.
    ProgramRun server({"--listen", "3240", "--bus-id", "1-1"}, server_lines);
    ASSERT_TRUE(wait_until_port_accepts(3240));
    Lines bridge_lines;
    // No server port is given, so the bridge must reach the server on 3240, the port the listener
    // above uses.
    ProgramRun bridge({"--forward", "127.0.0.1", "--bus-id", "1-1"}, bridge_lines);
    InterruptAtEnd interrupt_at_end{{&server_lines, &bridge_lines}};
    for (int waited = 0; waited < 10000 && driver.plugin_records().empty(); waited += 5) Sleep(5);
    ASSERT_EQ(driver.plugin_records().size(), 1u) << joined(bridge_lines.taken_out()) << joined(server_lines.taken_out());
    PlugInRecord record;
    std::memcpy(&record, driver.plugin_records()[0].data(), sizeof record);
    EXPECT_EQ(record.bus_device_id, 0x00010002u);
    EXPECT_EQ(record.interface_class, 0xff);

    // A fresh emulator with default options, whose device descriptor should match what the server
    // behind the bridge presents.
    UsbDeviceEmulator reference;  // the device the server presents
    VirtualHost host(driver, 10000, 0x00010002);
    DeviceSummary device = host.enumerate();
    ASSERT_TRUE(device.ok) << device.failure << joined(server_lines.taken_out());
    EXPECT_EQ(device.device_descriptor, reference.device_descriptor());
    ASSERT_EQ(device.interfaces.size(), 1u);
    // The server shares the emulator's full interface, interrupt endpoint included. In the test
    // above the client's own device showed 3.
    EXPECT_EQ(device.interfaces[0].endpoints.size(), 4u) << "with the interrupt IN endpoint";

    // 1 MiB out and back in 64 KiB transfers, byte for byte.
    std::string sent, returned;
    for (int chunk = 0; chunk < 16; ++chunk) {
        std::string data(65536, '\0');
        // Each chunk gets its own byte pattern, so a chunk lost, repeated or out of order breaks
        // the equality. For example, byte 0 of chunk 1 is (0 + 5) ^ 0 = 5.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13 + chunk * 5) ^ (i >> 7));
        TransferResult out = host.bulk_out(kEmulatorBulkOut, data);
        ASSERT_TRUE(out.ok()) << out.failure;
        // Each 64 KiB OUT is followed at once by a 64 KiB IN, so the loopback queue never holds
        // more than one chunk.
        EXPECT_EQ(out.actual_length, 65536u);
        TransferResult in = host.bulk_in(kEmulatorBulkIn, 65536);
        ASSERT_TRUE(in.ok()) << in.failure;
        sent += data;
        returned += in.data;
    }
    EXPECT_EQ(returned.size(), 1048576u);
    EXPECT_TRUE(returned == sent) << "the loopback came back changed";

    TransferResult iso = host.iso_in(kEmulatorIsoIn, 8, 512, 100);
    ASSERT_TRUE(iso.ok()) << iso.failure;
    ASSERT_EQ(iso.packets.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(iso.packets[i].actual_length, 512u);
        std::string expected(512, '\0');
        // Byte j of packet i holds 100 + i + j, kept to one byte, where 100 is the value passed to
        // iso_in. For example, packet 2, byte 3 holds 105.
        for (uint32_t j = 0; j < 512; ++j) expected[j] = static_cast<char>((100 + i + j) & 0xff);
        EXPECT_TRUE(iso.packet_data[i] == expected);
    }

    // An interrupt IN request the device holds, unlinked; then one that completed.
    PduHeader interrupt{};
    interrupt.direction = 1;
    // PduHeader takes the endpoint number alone, so the direction bit is masked off the endpoint
    // address. The direction goes in its own field.
    interrupt.endpoint = kEmulatorInterruptIn & 0x0f;
    interrupt.data_length = 8;
    // The device keeps an interrupt IN request pending, so submit_async returns as soon as it is
    // sent, and the unlink below finds it still open.
    const uint32_t held = host.submit_async(interrupt);
    ASSERT_NE(held, 0u);
    TransferResult unlinked = host.unlink(held);
    ASSERT_TRUE(unlinked.completed) << unlinked.failure;
    EXPECT_EQ(unlinked.status, kStatusUnlinked);
    // This submit completes at once. Unlinking its sequence number afterwards must report status
    // 0, which shows the unlink came too late.
    ASSERT_TRUE(host.get_device_descriptor().ok());
    TransferResult late = host.unlink(host.last_sequence_number());
    ASSERT_TRUE(late.completed) << late.failure;
    EXPECT_EQ(late.status, 0) << "the request had completed";

    // Still usable, and nothing arrived that answered nothing.
    TransferResult out = host.bulk_out(kEmulatorBulkOut, "after the unlink");
    ASSERT_TRUE(out.ok()) << out.failure;
    TransferResult in = host.bulk_in(kEmulatorBulkIn, 512);
    ASSERT_TRUE(in.ok()) << in.failure;
    EXPECT_EQ(in.data, "after the unlink");
    // Neither unlink may make a stray reply turn up for a request the host no longer waits on.
    EXPECT_TRUE(host.unexpected().empty());
    EXPECT_EQ(driver.unplug_records().size(), 0u) << "the relay never ended";

    // Ending the bridge must unplug the device, so the test waits up to 10 s for the single unplug
    // record.
    bridge_lines.interrupted = true;
    EXPECT_EQ(bridge.exit_status(), peers::reference_client::kExitOk);
    for (int waited = 0; waited < 10000 && driver.unplug_records().empty(); waited += 5) Sleep(5);
    EXPECT_EQ(driver.unplug_records().size(), 1u) << "the bridge's end unplugs the device";
    server_lines.interrupted = true;
    EXPECT_EQ(server.exit_status(), peers::reference_client::kExitOk);
    const std::string server_text = joined(server_lines.taken_out());
    // The server's own lines show that it held the interrupt request and answered the unlink with
    // -104.
    EXPECT_NE(server_text.find("-> held until unlinked\n"), std::string::npos) << server_text;
    EXPECT_NE(server_text.find("  -> unlink reply status -104\n"), std::string::npos) << server_text;
    EXPECT_TRUE(server_lines.taken_err().empty());
    EXPECT_TRUE(bridge_lines.taken_err().empty());
}

// ---- requests the service did not see answered as usual ----------------------------

// A submit request PDU in network byte order, with the isochronous descriptors given.
std::string submit_pdu(uint32_t sequence, uint32_t direction, uint32_t endpoint, uint32_t length,
                       const std::vector<IsoPacketDescriptor>& packets = {}) {
    // Every submit targets device id 0x00010002. An OUT submit carries `length` filler bytes after
    // the header, an IN submit carries none, and isochronous descriptors follow any data.
    PduHeader h{};
    h.command = kCmdSubmit;
    h.sequence_number = sequence;
    h.device_id = 0x00010002;
    h.direction = direction;
    h.endpoint = endpoint;
    h.data_length = length;
    // The count is set from the descriptors given, so an empty vector makes a non-isochronous
    // submit.
    h.packet_count = static_cast<uint32_t>(packets.size());
    std::string pdu = encode_pdu_header(h, ByteOrder::network);
    if (direction == 0) pdu += std::string(length, 'o');
    for (const IsoPacketDescriptor& packet : packets) pdu += encode_iso_descriptor(packet, ByteOrder::network);
    return pdu;
}

TEST(ReferenceClientLineTest, ARequestAndWhatBecameOfItShareOneLine) {
    // One emulator handles both cases. exchange_line is handed the exchange the emulator produced,
    // so each line shows the device's real answer, not a scripted one.
    UsbDeviceEmulator device;
    const struct {
        const char* name;
        std::string pdu;
        std::string line;
    } cases[] = {
        {"a packet outside the transfer buffer: no reply goes back",
         submit_pdu(7, 1, 3, 16, {IsoPacketDescriptor{10, 10, 0, 0}}),
         "<- submit #7 ep 3 IN isochronous 1 packet, 16 bytes  "
         "!! not answered: isochronous packets outside the transfer buffer"},
        {"an endpoint the device lacks: a stall", submit_pdu(8, 0, 5, 1),
         "<- submit #8 ep 5 OUT (no such endpoint) 1 byte  -> reply status -32 (stall), 0 bytes"},
    };
    // Each case wraps the device's result as a pdu exchange and compares the single line
    // exchange_line prints for it: the request, then its reply or the reason it went unanswered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientExchange exchange;
        exchange.kind = ClientExchange::Kind::pdu;
        // The first case's descriptors lie outside the 16-byte transfer buffer. The second names
        // endpoint 5, which the emulator does not have, so it stalls.
        exchange.pdu = device.handle(c.pdu);
        // The bus id "1-1", the bus 1 and the device 2 are passed to exchange_line alongside the
        // exchange.
        EXPECT_EQ(peers::reference_client::exchange_line(exchange, device, "1-1", 1, 2), c.line);
    }
}

// ---- every other ending, against a scripted service ---------------------------------

// What the scripted service does with the one connection it accepts.
enum class Peer {
    absent,                     // no program runs (bad command line, --help)
    refusing,                   // nothing listens on the port
    closes_after_announcement,  // reads the announcement and closes
    sends_client_hello,         // reads the announcement and starts a TLS handshake (the service requires TLS)
    lists_then_closes,          // asks for the device list, reads the reply and closes
    wrong_version,              // asks for the device list with version 0x0110
    unknown_request,            // sends request code 0x8009
    silent,                     // reads the announcement and waits; the user interrupts
};

struct EndingCase {
    const char* name;
    // A peer that listens needs its port, and it is known only at run time, so the loop appends
    // "--port" itself.
    std::vector<std::string> arguments;  // "--port P" is added for a peer that listens
    Peer peer;
    int exit_status;
    // Matched against the tail of the output in order. Error-output lines come before output
    // lines, so an "err:" line matches only when nothing follows it on the output.
    std::vector<std::string> last_lines;  // of the output ("err:" first: of the error output)
    std::vector<std::string> mentions = {};  // found anywhere in the output
    // Used to size the announcement the scripted service reads, so a case that sets another
    // --bus-id must set this to the same value.
    std::string announced = "7-3";           // the bus identifier the scripted service must receive
};

// The counters of a run that answered nothing, shared by most summary lines below.
const char* const kNothing = "answered 0 device-list requests, 0 import requests and 0 submits";
// The line printed when the service ends the connection before any request and sends no TLS alert.
// Plain and TLS tests both expect it.
const std::string kRefusedWithoutAlert =
    "error: the service closed the connection before asking for a device list: it refused this client; the "
    "desktop's event 2000 names the reason";
// The start of a TLS 1.2 ClientHello: the record header (handshake, version 3.1, 0x00c8 bytes), the
// message's type and length, the client's version.
const std::string kClientHelloStart("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);

class ReferenceClientEndingTest : public StandinTest {
protected:
    // A member, so Winsock is up for the whole test and not only in one helper.
    WinsockSession winsock;
};

// The bridge between a scripted service and a scripted USB/IP server: the
// server's device list reaches the service byte for byte, interface records
// included, and an import the server refuses ends the bridge.
TEST_F(ReferenceClientEndingTest, TheBridgePassesTheListOnWholeAndEndsAtARefusedImport) {
    // Two listeners: one plays the service the bridge connects to, the other plays the USB/IP
    // server the bridge forwards to.
    LocalListener scripted_service;
    LocalListener scripted_server;
    ASSERT_TRUE(scripted_service.ok() && scripted_server.ok());
    Lines lines;
    ProgramRun bridge({"--port", std::to_string(scripted_service.port()), "--forward",
                       "127.0.0.1:" + std::to_string(scripted_server.port()), "--bus-id", "3-2"},
                      lines);
    InterruptAtEnd interrupt_at_end{{&lines}};
    SOCKET service_side = scripted_service.accept_one();
    ASSERT_NE(service_side, INVALID_SOCKET);
    EXPECT_EQ(read_exactly(service_side, announcement_bytes({"3-2"}).size()), announcement_bytes({"3-2"}));

    ASSERT_TRUE(send_all(service_side, op_header_bytes(kOpDeviceListRequest)));
    // The server sees nothing until the service asks for the list. The bridge opens a connection
    // to the server for that request and another for the import.
    SOCKET list = scripted_server.accept_one();
    ASSERT_NE(list, INVALID_SOCKET);
    EXPECT_EQ(read_exactly(list, 8), op_header_bytes(kOpDeviceListRequest));
    const std::string listing = device_list_reply_bytes({
        {make_device("3-1", 3, 1, 2), {{3, 1, 1, 0}, {7, 1, 2, 0}}},
        {make_device("3-2", 3, 2, 0), {}},
        {make_device("3-3", 3, 3, 1), {{0xff, 0, 0, 0}}},
    });
    ASSERT_TRUE(send_all(list, listing));
    // Closing the server's side after the reply is how a standard server ends a list exchange. The
    // bridge must still have passed on every byte.
    closesocket(list);
    EXPECT_EQ(read_exactly(service_side, listing.size()), listing) << "the list passed on byte for byte";

    ASSERT_TRUE(send_all(service_side, op_header_bytes(kOpImportRequest)));
    SOCKET import = scripted_server.accept_one();
    ASSERT_NE(import, INVALID_SOCKET);
    // The import names the bus id padded with NULs to the field's full width. The bus id is 3
    // characters, so "3-2" fills the first 3 bytes.
    std::string bus_id(kBusIdLength, '\0');
    bus_id.replace(0, 3, "3-2");
    EXPECT_EQ(read_exactly(import, 8 + kBusIdLength), op_header_bytes(kOpImportRequest) + bus_id)
        << "a standard import request names the device";
    // An import reply with a nonzero status, 1, is a refusal. The bridge passes it on as is and
    // ends with kExitFailed.
    const std::string refusal = op_header_bytes(kOpImportReply, kProtocolVersion, 1);
    ASSERT_TRUE(send_all(import, refusal));
    closesocket(import);
    EXPECT_EQ(bridge.exit_status(), peers::reference_client::kExitFailed);
    bool closed = false;
    // Only the refusal may arrive, and the bridge must then close. read_until_end sets `closed`
    // when it sees the close.
    EXPECT_EQ(read_until_end(service_side, 2000, &closed), refusal) << "the refusal passed on, nothing after it";
    EXPECT_TRUE(closed);
    closesocket(service_side);
    const std::string text = joined(lines.taken_out());
    EXPECT_NE(text.find("<- device-list request  -> passed on the server's list of 3 devices\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<- import request  -> the server refused 3-2 (status 1)\n"), std::string::npos) << text;
}

TEST_F(ReferenceClientEndingTest, EachWayOfEndingHasItsExitStatusAndLastLines) {
    const std::string announced_7_3 = announcement_bytes({"7-3"});
    // A 32-byte bus id field holds 31 characters and the NUL. The case with 32 characters is
    // refused at parsing.
    const std::string longest(31, 'b');  // the longest bus identifier with its NUL in the field
    EmulatorOptions device_options;
    device_options.vendor_id = 0x0abc;
    device_options.product_id = 0xdef0;
    UsbDeviceEmulator device(device_options);
    // Built the way the program should build its reply for the options of the "service lists and
    // closes" case. The peer reads exactly that many bytes and the check compares them.
    const std::string list_reply =
        device_list_reply_bytes({ListedDevice{device.device_record(make_device("7-3", 5, 9, 1)), device.interface_records()}});
    // In a plain run the client's bytes sent are the announcement, plus the list reply when the
    // service asked for it. The summary compares both totals as text.
    const std::string sent = std::to_string(announced_7_3.size()) + " bytes sent; plain";
    const std::string sent_with_list = std::to_string(announced_7_3.size() + list_reply.size()) + " bytes sent; plain";
    const std::string pin(64, 'c');
    // The message every TLS case prints when only part of this machine's certificate and key is
    // given.
    const std::string needs_identity =
        "TLS needs this machine's certificate and key: --tls-cert FILE and --tls-key FILE";
    std::vector<std::string> too_many_interfaces;
    // 256 interfaces, one more than a configuration can hold, makes parsing fail at the count.
    for (int i = 0; i < 256; ++i) {
        too_many_interfaces.push_back("--interface");
        too_many_interfaces.push_back("0a/00/00");
    }

    const EndingCase cases[] = {
        {"unknown option", {"--colour"}, Peer::absent, 2,
         {"err:nxr-client: unknown option '--colour'", "err:Try 'nxr-client --help'."}},
        {"port out of range", {"--port", "65536"}, Peer::absent, 2,
         {"err:nxr-client: --port takes a number from 1 to 65535, not '65536'", "err:Try 'nxr-client --help'."}},
        {"bus identifier of 32 characters: no room for its NUL", {"--bus-id", std::string(32, '9')}, Peer::absent, 2,
         {"err:nxr-client: --bus-id takes 1 to 31 visible ASCII characters, not '" + std::string(32, '9') + "'",
          "err:Try 'nxr-client --help'."}},
        {"bus identifier of 31 characters", {"--bus-id", longest}, Peer::closes_after_announcement, 3,
         {"-> announced " + longest, kRefusedWithoutAlert,
          std::string("summary: refused by the service; ") + kNothing + "; 0 bytes received, " + sent},
         {},
         longest},
        {"listening port 0", {"--listen", "0"}, Peer::absent, 2,
         {"err:nxr-client: --listen takes a number from 1 to 65535, not '0'", "err:Try 'nxr-client --help'."}},
        {"server port out of range", {"--forward", "usbip-host:65536"}, Peer::absent, 2,
         {"err:nxr-client: --forward takes HOST or HOST:N (a port N from 1 to 65535), not 'usbip-host:65536'",
          "err:Try 'nxr-client --help'."}},
        {"server without a host", {"--forward", ":3240"}, Peer::absent, 2,
         {"err:nxr-client: --forward takes HOST or HOST:N (a port N from 1 to 65535), not ':3240'",
          "err:Try 'nxr-client --help'."}},
        {"serving and forwarding at once", {"--listen", "3240", "--forward", "usbip-host"}, Peer::absent, 2,
         {"err:nxr-client: --listen and --forward cannot be used together", "err:Try 'nxr-client --help'."}},
        {"class triple of two bytes", {"--interface", "03/01"}, Peer::absent, 2,
         {"err:nxr-client: --interface takes CLASS/SUBCLASS/PROTOCOL in hexadecimal (like 03/01/01), not '03/01'",
          "err:Try 'nxr-client --help'."}},
        {"class triple with a byte out of range", {"--present-device-class", "00/100/00"}, Peer::absent, 2,
         {"err:nxr-client: --present-device-class takes CLASS/SUBCLASS/PROTOCOL in hexadecimal (like 03/01/01), "
          "not '00/100/00'",
          "err:Try 'nxr-client --help'."}},
        {"class triple with a fourth byte", {"--device-class=01/02/03/04"}, Peer::absent, 2,
         {"err:nxr-client: --device-class takes CLASS/SUBCLASS/PROTOCOL in hexadecimal (like 03/01/01), "
          "not '01/02/03/04'",
          "err:Try 'nxr-client --help'."}},
        {"class triple with an empty byte", {"--present-interface", "03//01"}, Peer::absent, 2,
         {"err:nxr-client: --present-interface takes CLASS/SUBCLASS/PROTOCOL in hexadecimal (like 03/01/01), "
          "not '03//01'",
          "err:Try 'nxr-client --help'."}},
        {"presented vendor not hexadecimal", {"--present-vendor", "12345"}, Peer::absent, 2,
         {"err:nxr-client: --present-vendor takes a hexadecimal ID from 0 to ffff, not '12345'",
          "err:Try 'nxr-client --help'."}},
        {"more interfaces than a configuration holds", too_many_interfaces, Peer::absent, 2,
         {"err:nxr-client: at most 255 --interface options", "err:Try 'nxr-client --help'."}},
        {"forwarding a described device", {"--forward", "usbip-host", "--interface", "08/06/50"}, Peer::absent, 2,
         {"err:nxr-client: --forward shares the server's own device: it takes no option that describes the device",
          "err:Try 'nxr-client --help'."}},
        {"bulk mode not known", {"--bulk", "sink"}, Peer::absent, 2,
         {"err:nxr-client: --bulk takes loopback or sink-source, not 'sink'", "err:Try 'nxr-client --help'."}},
        {"forwarding with a bulk mode", {"--forward", "usbip-host", "--bulk=sink-source"}, Peer::absent, 2,
         {"err:nxr-client: --forward shares the server's own device: it takes no option that describes the device",
          "err:Try 'nxr-client --help'."}},
        {"option without its value", {"--vendor"}, Peer::absent, 2,
         {"err:nxr-client: --vendor needs a value", "err:Try 'nxr-client --help'."}},
        {"a certificate without its key", {"--tls-cert", "c.pem", "--tls-service-sha256", pin}, Peer::absent, 2,
         {"err:nxr-client: " + needs_identity, "err:Try 'nxr-client --help'."}},
        {"a key without its certificate", {"--tls-key", "c.key", "--tls-service-sha256", pin}, Peer::absent, 2,
         {"err:nxr-client: " + needs_identity, "err:Try 'nxr-client --help'."}},
        {"a CA without this machine's certificate", {"--tls-ca", "ca.pem", "--tls-service-name", "d.example"},
         Peer::absent, 2, {"err:nxr-client: " + needs_identity, "err:Try 'nxr-client --help'."}},
        {"neither the pin nor the CA", {"--tls-cert", "c.pem", "--tls-key", "c.key"}, Peer::absent, 2,
         {"err:nxr-client: TLS needs the service's certificate checked: --tls-service-sha256 HEX, or --tls-ca FILE "
          "with --tls-service-name NAME",
          "err:Try 'nxr-client --help'."}},
        {"both the pin and the CA",
         {"--tls-cert", "c.pem", "--tls-key", "c.key", "--tls-service-sha256", pin, "--tls-ca", "ca.pem",
          "--tls-service-name", "d.example"},
         Peer::absent, 2,
         {"err:nxr-client: --tls-service-sha256 and --tls-ca cannot be used together", "err:Try 'nxr-client --help'."}},
        {"a CA without the service's name", {"--tls-cert", "c.pem", "--tls-key", "c.key", "--tls-ca", "ca.pem"},
         Peer::absent, 2,
         {"err:nxr-client: --tls-ca needs --tls-service-name NAME: the name the service's certificate must carry",
          "err:Try 'nxr-client --help'."}},
        {"a name without the CA",
         {"--tls-cert", "c.pem", "--tls-key", "c.key", "--tls-service-sha256", pin, "--tls-service-name", "d.example"},
         Peer::absent, 2, {"err:nxr-client: --tls-service-name goes with --tls-ca", "err:Try 'nxr-client --help'."}},
        {"a SHA-1 thumbprint for the pin", {"--tls-service-sha256", std::string(40, 'a')}, Peer::absent, 2,
         {"err:nxr-client: --tls-service-sha256 takes the SHA-256 of the service's certificate, 64 hexadecimal digits "
          "(colons allowed), not '" + std::string(40, 'a') + "'",
          "err:Try 'nxr-client --help'."}},
        {"a pin one digit long", {"--tls-service-sha256", pin + "0"}, Peer::absent, 2,
         {"err:nxr-client: --tls-service-sha256 takes the SHA-256 of the service's certificate, 64 hexadecimal digits "
          "(colons allowed), not '" + pin + "0'",
          "err:Try 'nxr-client --help'."}},
        {"a pin with a letter beyond f", {"--tls-service-sha256=g" + pin.substr(1)}, Peer::absent, 2,
         {"err:nxr-client: --tls-service-sha256 takes the SHA-256 of the service's certificate, 64 hexadecimal digits "
          "(colons allowed), not 'g" + pin.substr(1) + "'",
          "err:Try 'nxr-client --help'."}},
        {"a wildcard for the service's name", {"--tls-service-name", "*.example.test"}, Peer::absent, 2,
         {"err:nxr-client: --tls-service-name takes a DNS name (letters, digits, '-' and dots), not '*.example.test'",
          "err:Try 'nxr-client --help'."}},
        {"an empty label in the service's name", {"--tls-service-name", "desktop..example"}, Peer::absent, 2,
         {"err:nxr-client: --tls-service-name takes a DNS name (letters, digits, '-' and dots), not "
          "'desktop..example'",
          "err:Try 'nxr-client --help'."}},
        {"a certificate file of no name", {"--tls-cert="}, Peer::absent, 2,
         {"err:nxr-client: --tls-cert needs a file", "err:Try 'nxr-client --help'."}},
        {"TLS on the standard server",
         {"--listen", "3240", "--tls-cert", "c.pem", "--tls-key", "c.key", "--tls-service-sha256", pin}, Peer::absent,
         2, {"err:nxr-client: --listen serves plain USB/IP: it takes no --tls option", "err:Try 'nxr-client --help'."}},
        {"help", {"--help"}, Peer::absent, 0,
         {"Exit status:", "  0  the service closed the connection after asking for the device list, or",
          "     the user interrupted", "  1  the connection could not be secured, or the conversation went wrong",
          "  2  a command line that is not understood",
          "  3  refused: the service ended the connection before asking for a device list",
          "     (the desktop's event 2000 names the reason), or it requires TLS",
          "  4  unreachable: a host name did not resolve, or the connection could not be made"},
         {"  --host HOST ", "  --port N ", "  --bus-id ID ", "  --bus N ", "  --device N ", "  --vendor HEX ",
          "  --product HEX ", "  --device-class CC/SS/PP", "  --interface CC/SS/PP",
          "  --present-vendor HEX, --present-product HEX, --present-device-class CC/SS/PP,",
          "  --present-interface CC/SS/PP", "  --bulk MODE ", "  --listen PORT ", "  --forward HOST[:PORT]",
          "  --tls-cert FILE, --tls-key FILE", "  --tls-service-sha256 HEX", "  --tls-ca FILE, --tls-service-name NAME",
          "  -h, --help ", "  --version ", "--tls-cert client-chain.pem"}},
        {"version", {"--version"}, Peer::absent, 0, {"nxr-client (version unknown)"}},
        {"version with a value", {"--version=2"}, Peer::absent, 2,
         {"err:nxr-client: --version takes no value", "err:Try 'nxr-client --help'."}},
        {"a host name that does not resolve", {"--host", "no-such-host.invalid"}, Peer::absent, 4,
         {std::string("summary: failed; ") + kNothing + "; 0 bytes received, 0 bytes sent; plain"},
         {"\nerror: cannot resolve no-such-host.invalid: "}},
        {"nothing listening", {}, Peer::refusing, 4,
         {"error: cannot connect to 127.0.0.1:PORT: connection refused (error 10061)",
          std::string("summary: failed; ") + kNothing + "; 0 bytes received, 0 bytes sent; plain"}},
        {"service closes after the announcement", {"--bus-id=7-3"}, Peer::closes_after_announcement, 3,
         {"-> announced 7-3", kRefusedWithoutAlert,
          std::string("summary: refused by the service; ") + kNothing + "; 0 bytes received, " + sent}},
        {"service requires TLS: its ClientHello where a request belongs", {"--bus-id", "7-3"},
         Peer::sends_client_hello, 3,
         {"-> announced 7-3", "error: the service requires TLS: use --tls-cert and --tls-key",
          std::string("summary: refused by the service; ") + kNothing + "; 8 bytes received, " + sent}},
        {"service lists and closes",
         {"--bus-id", "7-3", "--bus", "5", "--device=9", "--vendor", "0x0ABC", "--product", "def0"},
         Peer::lists_then_closes, 0,
         {"<- device-list request  -> device list: 1 device (7-3 0abc:def0, 1 interface class ff/00/00)",
          "<- the service closed the connection",
          "summary: the service closed the connection; answered 1 device-list request, 0 import requests and "
          "0 submits; 8 bytes received, " + sent_with_list}},
        {"the bridge, closed after the announcement", {"--bus-id", "7-3", "--forward", "127.0.0.1:1"},
         Peer::closes_after_announcement, 3, {"-> announced 7-3", kRefusedWithoutAlert}},
        {"the bridge, sent a ClientHello", {"--bus-id", "7-3", "--forward", "127.0.0.1:1"}, Peer::sends_client_hello, 3,
         {"-> announced 7-3", "error: the service requires TLS: use --tls-cert and --tls-key"}},
        {"the bridge, a server name that does not resolve", {"--forward", "no-such-host.invalid"}, Peer::absent, 4,
         {}, {"\nerror: cannot resolve no-such-host.invalid: "}},
        {"request of another protocol version", {"--bus-id", "7-3"}, Peer::wrong_version, 1,
         {"-> announced 7-3", "error: request of protocol version 272",
          std::string("summary: failed; ") + kNothing + "; 8 bytes received, " + sent}},
        {"unknown request", {"--bus-id", "7-3"}, Peer::unknown_request, 1,
         {"error: unexpected request 0x8009",
          std::string("summary: failed; ") + kNothing + "; 8 bytes received, " + sent}},
        {"interrupted by the user", {"--bus-id", "7-3"}, Peer::silent, 0,
         {"-> announced 7-3", "interrupted: closing the connection",
          std::string("summary: interrupted by the user; ") + kNothing + "; 0 bytes received, " + sent}},
    };

    // Each case gets a fresh listener and thread, so cases share only the constants above.
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.name);
        LocalListener listener;
        ASSERT_TRUE(listener.ok());
        const std::string port = std::to_string(listener.port());
        std::vector<std::string> arguments = c.arguments;
        // Command-line cases never connect, and the port is left off their arguments so their
        // error lines stay exactly as listed.
        if (c.peer != Peer::absent) {
            arguments.push_back("--port");
            arguments.push_back(port);
        }
        // Closing the listener after its port is taken leaves nothing there. The connect is
        // refused, and the case's "PORT" stands for that port.
        if (c.peer == Peer::refusing) listener.close();

        // The scripted service: what it received, and whether the client closed in the end.
        std::string received;
        bool client_closed = false;
        std::thread peer;
        // The scripted service runs on its own thread while client_main runs on ProgramRun's. The
        // test joins it only after the program's exit status is known.
        if (c.peer != Peer::absent && c.peer != Peer::refusing) {
            peer = std::thread([&] {
                SOCKET s = listener.accept_one();
                if (s == INVALID_SOCKET) return;
                // Every listening case first reads an announcement of c.announced's size.
                received = read_exactly(s, announcement_bytes({c.announced}).size());
                switch (c.peer) {
                    // The device-list reply is read in full before closing, so the received bytes
                    // can be compared to list_reply below.
                    case Peer::lists_then_closes:
                        send_all(s, op_header_bytes(kOpDeviceListRequest));
                        received += read_exactly(s, list_reply.size());
                        break;
                    // The header names version 0x0110 instead of the current one. The client
                    // reports it as 272 and stops with exit status 1.
                    case Peer::wrong_version: send_all(s, op_header_bytes(kOpDeviceListRequest, 0x0110)); break;
                    case Peer::unknown_request: send_all(s, op_header_bytes(0x8009)); break;
                    case Peer::sends_client_hello: send_all(s, kClientHelloStart); break;
                    default: break;
                }
                // In these cases the client must end the conversation. Reading until end records
                // whether it closed, and for up to 10 s, whether it sent anything after the
                // announcement.
                if (c.peer == Peer::silent || c.peer == Peer::wrong_version || c.peer == Peer::unknown_request ||
                    c.peer == Peer::sends_client_hello)
                    received += read_until_end(s, 10000, &client_closed);
                // Shutting down the send side before closing, so the client sees an orderly end of
                // stream.
                shutdown(s, SD_SEND);
                closesocket(s);
            });
        }

        Lines lines;
        if (c.peer == Peer::silent) {
            // The user presses Ctrl-C once the announcement is out.
            lines.on_line = [&lines](const std::string& line) {
                if (line.rfind("-> announced", 0) == 0) lines.interrupted = true;
            };
        }
        ProgramRun run(arguments, lines);
        // Waited first: the peer thread may itself be waiting for the client to close, and that
        // happens only as the program ends.
        EXPECT_EQ(run.exit_status(), c.exit_status);
        if (peer.joinable()) peer.join();

        std::vector<std::string> got;
        // Error lines go first with an "err:" prefix, then output lines, so one tail check covers
        // both streams.
        for (const std::string& line : lines.taken_err()) got.push_back("err:" + line);
        for (const std::string& line : lines.taken_out()) got.push_back(line);
        std::vector<std::string> wanted;
        for (std::string line : c.last_lines) {
            // Only the first "PORT" is replaced, which is enough for the one line that holds it.
            const size_t at = line.find("PORT");
            if (at != std::string::npos) line.replace(at, 4, port);
            wanted.push_back(line);
        }
        ASSERT_GE(got.size(), wanted.size()) << joined(got);
        // Only the tail is compared. The lines before it, such as the connecting line, are covered
        // by `mentions` or not checked.
        EXPECT_EQ(std::vector<std::string>(got.end() - wanted.size(), got.end()), wanted) << joined(got);
        for (const std::string& text : c.mentions) EXPECT_NE(joined(got).find(text), std::string::npos) << text;

        switch (c.peer) {
            case Peer::absent:
            case Peer::refusing: break;
            // In the listing case the service got the announcement, then the list reply byte for
            // byte.
            case Peer::lists_then_closes: EXPECT_EQ(received, announced_7_3 + list_reply); break;
            case Peer::closes_after_announcement: EXPECT_EQ(received, announcement_bytes({c.announced})); break;
            default:
                // The client sent nothing after the announcement, and it closed the connection
                // itself.
                EXPECT_EQ(received, announced_7_3);
                EXPECT_TRUE(client_closed) << "the client leaves by closing the connection";
                break;
        }
    }
}

}  // namespace

// ---- host names --------------------------------------------------------------------

namespace {

// A listener on 127.0.0.1 whose accept gives up: a client that never comes
// fails the test instead of stalling it.
class BoundedListener {
public:
    BoundedListener() {
        // Binds loopback with port 0, so the system picks a free port, which getsockname then
        // reads back.
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        // If any step fails, port_ stays 0 and ok() reports false. The socket, if made, is still
        // closed by the destructor.
        if (socket_ == INVALID_SOCKET || bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(socket_, SOMAXCONN) != 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~BoundedListener() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
    }
    BoundedListener(const BoundedListener&) = delete;
    BoundedListener& operator=(const BoundedListener&) = delete;

    bool ok() const { return port_ != 0; }
    unsigned short port() const { return port_; }
    // The next connection, or INVALID_SOCKET when none comes within `timeout_ms`.
    SOCKET accept_within(DWORD timeout_ms) {
        // Polling for readability first bounds the wait. accept then returns at once, since a
        // connection is already queued. A timeout of 0 checks only whether one has already come.
        WSAPOLLFD one{socket_, POLLRDNORM, 0};
        if (WSAPoll(&one, 1, static_cast<INT>(timeout_ms)) != 1) return INVALID_SOCKET;
        return accept(socket_, nullptr, nullptr);
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    unsigned short port_ = 0;
};

// A name other than "localhost" that /etc/hosts gives 127.0.0.1; empty when it has none.
std::string name_for_loopback_in_hosts_file() {
    // A missing file reads as empty, so the function returns "" and the test below skips its
    // second name.
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        // Everything from '#' on is dropped before the fields are read.
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address, name;
        if (!(fields >> address) || address != "127.0.0.1") continue;
        while (fields >> name)
            if (name != "localhost" && name.find("localhost") == std::string::npos) return name;
    }
    return std::string();
}

}  // namespace

// The service's host given by name: "localhost", and a name the system's hosts
// file gives; the client reaches the scripted service there and announces.
TEST_F(ReferenceClientEndingTest, AHostGivenByNameIsResolved) {
    // "localhost" is always tried. A name from the hosts file is added only when one exists.
    std::vector<std::string> names = {"localhost"};
    const std::string from_hosts_file = name_for_loopback_in_hosts_file();
    if (!from_hosts_file.empty()) names.push_back(from_hosts_file);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        BoundedListener listener;
        ASSERT_TRUE(listener.ok());
        Lines lines;
        ProgramRun run({"--host", name, "--port", std::to_string(listener.port()), "--bus-id", "4-2"}, lines);
        InterruptAtEnd interrupt_at_end{{&lines}};
        // The client announces and then finds the connection closed. That is the refused ending,
        // exit status kExitRefused, which shows the name resolved to this listener.
        SOCKET s = listener.accept_within(10000);
        ASSERT_NE(s, INVALID_SOCKET) << joined(lines.taken_out());
        EXPECT_EQ(read_exactly(s, announcement_bytes({"4-2"}).size()), announcement_bytes({"4-2"}))
            << joined(lines.taken_out());
        closesocket(s);
        EXPECT_EQ(run.exit_status(), peers::reference_client::kExitRefused) << joined(lines.taken_out());
    }
    // The skip comes after the loop, so "localhost" has been checked even when the test ends up
    // marked as skipped.
    if (from_hosts_file.empty()) GTEST_SKIP() << "/etc/hosts names no other host at 127.0.0.1";
}

// ---- the encrypted channel -----------------------------------------------------------

namespace {

// The source tree, from this file's path: the test certificates come from its script.
std::string source_root() {
    // Cut at "tests/host/", so the result keeps its trailing slash and a script path can be
    // appended directly.
    const std::string file = __FILE__;
    return file.substr(0, file.rfind("tests/host/"));
}

std::string hex_text(const unsigned char* bytes, size_t length) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        // Three bytes, for two lowercase hex digits and the NUL, so a 32-byte SHA-256 becomes 64
        // characters.
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
    }
    return text;
}

std::string sha256_of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // An empty string stands for both a null certificate and a failed digest. Callers check its
    // size or compare it to another digest.
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return std::string();
    return hex_text(digest, length);
}

// The SHA-256 of the (first) certificate in a PEM file, lowercase; empty when unreadable.
std::string certificate_sha256(const std::string& pem_file) {
    std::FILE* file = std::fopen(pem_file.c_str(), "r");
    if (file == nullptr) return std::string();
    // Reads only the first PEM certificate in the file, so a chain file yields its leaf.
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    const std::string digest = sha256_of(certificate);
    // X509_free does nothing with null, so a file without a certificate returns "" here without
    // special handling.
    X509_free(certificate);
    return digest;
}

// "AB:CD:...", as openssl x509 -fingerprint prints a digest.
std::string fingerprint_form(const std::string& hex) {
    // Takes two hex digits per step, so an odd-length input would read past its end. For example,
    // "ab12" becomes "AB:12".
    std::string text;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i != 0) text += ':';
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return text;
}

// The service's side of the channel, as the test plays it: the TLS client on a
// connection it accepted from nxr-client (which connects, and is the TLS
// server), presenting a certificate or none, signing as the desktop does
// (RSA-PSS). It keeps every byte nxr-client sent, to tell its records apart.
class TlsServicePeer {
public:
    // `certificate` and `key`: PEM files (the same one when it holds both);
    // empty: the service presents no certificate.
    TlsServicePeer(SOCKET s, const std::string& certificate, const std::string& key, int max_version) : socket_(s) {
        // SO_RCVTIMEO bounds each recv in bio_read, so a handshake or read against a silent
        // nxr-client fails within 10 s.
        DWORD bound = 10000;  // a client that goes quiet fails a read instead of stalling the test
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound), sizeof bound);
        // The service plays the TLS client because nxr-client, though it made the TCP connection,
        // takes the TLS server's role. The version range goes from 1.2 up to `max_version`.
        context_ = SSL_CTX_new(TLS_client_method());
        if (context_ == nullptr) return;
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(context_, max_version);
        SSL_CTX_set1_client_sigalgs_list(context_, "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:ECDSA+SHA256");
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);  // how the service judges the client is not nxr-client's
        // If the certificate or key does not load, connection_ stays null and ready() reports
        // false.
        if (!certificate.empty() &&
            (SSL_CTX_use_certificate_file(context_, certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1))
            return;
        connection_ = SSL_new(context_);
        // A BIO from the custom method, with this object as its data, so every read and write goes
        // through bio_read and bio_write on this peer's socket.
        BIO* bio = BIO_new(method());
        if (connection_ == nullptr || bio == nullptr) {
            BIO_free(bio);
            return;
        }
        BIO_set_data(bio, this);
        // One BIO serves both directions, and the SSL object now owns it, so the destructor's
        // SSL_free releases it as well.
        SSL_set_bio(connection_, bio, bio);
        SSL_set_connect_state(connection_);
    }
    ~TlsServicePeer() {
        // The SSL goes first, since it uses the context and the BIO, and the socket is closed
        // last.
        SSL_free(connection_);
        SSL_CTX_free(context_);
        close();
    }
    TlsServicePeer(const TlsServicePeer&) = delete;
    TlsServicePeer& operator=(const TlsServicePeer&) = delete;

    bool ready() const { return connection_ != nullptr; }
    // The handshake then refuses nxr-client's certificate as with `x509_error`
    // (OpenSSL sends the alert it maps that to).
    void refuse_certificate_as(int x509_error) {
        // Stored in a member so the pointer handed to the callback stays valid as long as the peer
        // does.
        refusal_ = x509_error;
        SSL_CTX_set_cert_verify_callback(context_, refuse, &refusal_);
        // Without SSL_VERIFY_PEER the service would not check nxr-client's certificate, and the
        // callback would have nothing to refuse.
        SSL_set_verify(connection_, SSL_VERIFY_PEER, nullptr);
    }
    // What the next reads take before the socket's bytes.
    void inject(const std::string& bytes) { injected_ += bytes; }
    bool handshake() {
        // Stale errors are cleared first, so why() reports what this call hit.
        ERR_clear_error();
        return SSL_connect(connection_) == 1;
    }
    bool send(const std::string& bytes) {
        ERR_clear_error();
        // Empty data succeeds without calling SSL_write. Anything else succeeds only when every
        // byte is written in one call.
        return bytes.empty() || SSL_write(connection_, bytes.data(), static_cast<int>(bytes.size())) ==
                                    static_cast<int>(bytes.size());
    }
    // Exactly `length` bytes, or fewer when the channel ends or fails first.
    std::string read(size_t length) {
        std::string got;
        char buffer[16384];
        ERR_clear_error();
        while (got.size() < length) {
            // Reads at most the remaining count, up to the 16 KiB buffer at a time, so it never
            // takes bytes meant for a later read.
            const int n = SSL_read(connection_, buffer, static_cast<int>(std::min(sizeof buffer, length - got.size())));
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    // Why the last handshake or read stopped: the alert nxr-client sent, for one.
    std::string why() const {
        // The last queued error is taken as the reason. "no error" means OpenSSL recorded nothing,
        // as when the peer simply closed.
        const unsigned long error = ERR_peek_last_error();
        const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
        return reason != nullptr ? reason : "no error";
    }
    // Sends TLS's close alert only. close() must follow for nxr-client to see the socket end.
    void close_notify() { SSL_shutdown(connection_); }
    void close() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    SOCKET socket() const { return socket_; }
    std::string client_certificate_sha256() const { return sha256_of(SSL_get0_peer_certificate(connection_)); }
    // The SHA-256 of each certificate nxr-client sent, in order.
    std::vector<std::string> client_chain_sha256() const {
        std::vector<std::string> chain;
        STACK_OF(X509)* sent = SSL_get_peer_cert_chain(connection_);
        // An empty vector means nxr-client sent no certificate, or the handshake did not get that
        // far.
        for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) chain.push_back(sha256_of(sk_X509_value(sent, i)));
        return chain;
    }
    // The content types of the records nxr-client sent: 20 change cipher spec,
    // 21 alert, 22 handshake, 23 application data (and TLS 1.3's encrypted records).
    std::set<int> record_types() const {
        std::set<int> types;
        // Walks the raw bytes record by record: 5 header bytes, then the length in bytes 3 and 4,
        // most significant first. For example, length bytes 0x00 0x2a move on 5 + 42 = 47 bytes. A
        // trailing partial header is ignored.
        for (size_t at = 0; at + 5 <= raw_.size();) {
            types.insert(static_cast<unsigned char>(raw_[at]));
            at += 5 + ((static_cast<unsigned char>(raw_[at + 3]) << 8) | static_cast<unsigned char>(raw_[at + 4]));
        }
        return types;
    }

private:
    static TlsServicePeer* self(BIO* bio) { return static_cast<TlsServicePeer*>(BIO_get_data(bio)); }
    // Sets the chosen verification error and reports failure, so OpenSSL aborts the handshake with
    // the alert for that error.
    static int refuse(X509_STORE_CTX* store, void* error) {
        X509_STORE_CTX_set_error(store, *static_cast<int*>(error));
        return 0;
    }
    static int bio_read(BIO* bio, char* data, int length) {
        std::string& injected = self(bio)->injected_;
        // Injected bytes are served first and never added to raw_, so record_types counts only
        // what nxr-client really sent.
        if (!injected.empty()) {
            const size_t n = std::min(injected.size(), static_cast<size_t>(length));
            std::memcpy(data, injected.data(), n);
            injected.erase(0, n);
            return static_cast<int>(n);
        }
        const int n = recv(self(bio)->socket_, data, length, 0);
        if (n > 0) self(bio)->raw_.append(data, static_cast<size_t>(n));
        // A recv error, a timeout included, becomes -1, and 0 passes through as the peer's orderly
        // close. No retry flag is set, so OpenSSL treats either as the end.
        return n < 0 ? -1 : n;
    }
    static int bio_write(BIO* bio, const char* data, int length) {
        return send_all(self(bio)->socket_, std::string(data, static_cast<size_t>(length))) ? length : -1;
    }
    // Only flush is answered with success, and every other control with 0, which is all this
    // peer's use of SSL needs.
    static long bio_control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }
    static int bio_create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }
    static const BIO_METHOD* method() {
        // Built once on first use and shared by every TlsServicePeer. The read and write functions
        // find their peer through each BIO's data pointer, not through the method.
        static BIO_METHOD* const method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test service socket");
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_ctrl(m, bio_control);
            BIO_meth_set_create(m, bio_create);
            return m;
        }();
        return method;
    }

    // The socket and raw_ are written by the BIO callbacks, while injected_ is filled by inject()
    // and drained by bio_read.
    SOCKET socket_ = INVALID_SOCKET;
    SSL_CTX* context_ = nullptr;
    SSL* connection_ = nullptr;
    std::string raw_;
    std::string injected_;
    int refusal_ = X509_V_OK;
};

// A TLS 1.2 ClientHello as OpenSSL's client writes it: for a service played
// byte by byte.
std::string client_hello() {
    std::string hello;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // Each resource may be null after a failure. Cleanup below handles every combination, since
    // the OpenSSL free functions accept null.
    SSL* connection = context != nullptr ? SSL_new(context) : nullptr;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (connection != nullptr && in != nullptr && out != nullptr) {
        // The version is capped at TLS 1.2 so the hello fits a service played byte by byte in the
        // clear.
        SSL_set_max_proto_version(connection, TLS1_2_VERSION);
        SSL_set_bio(connection, in, out);  // the connection owns both from here
        in = out = nullptr;
        SSL_connect(connection);  // wants to read: the ClientHello is written
        char* bytes = nullptr;
        // The ClientHello is whatever the connection wrote into its memory write BIO. An empty
        // result means no hello was written.
        const long length = BIO_get_mem_data(SSL_get_wbio(connection), &bytes);
        if (length > 0) hello.assign(bytes, static_cast<size_t>(length));
    }
    BIO_free(in);
    BIO_free(out);
    SSL_free(connection);
    SSL_CTX_free(context);
    return hello;
}

// A submit request in network byte order: the setup packet for the control
// endpoint, the data when it goes OUT.
std::string request_pdu(uint32_t sequence, uint32_t direction, uint32_t endpoint, uint32_t length,
                        const std::string& setup = std::string(8, '\0'), const std::string& data = std::string()) {
    // Like submit_pdu, but for device 0x00050001, with an explicit setup packet and OUT data.
    // `setup` must hold at least the header's setup field's 8 bytes, since that many are copied.
    PduHeader h{};
    h.command = kCmdSubmit;
    h.sequence_number = sequence;
    h.device_id = 0x00050001;
    h.direction = direction;
    h.endpoint = endpoint;
    h.data_length = length;
    std::memcpy(h.setup, setup.data(), sizeof h.setup);
    return encode_pdu_header(h, ByteOrder::network) + data;
}

// Certificates from the project's script, made once for the suite: "ours" (the
// desktop's and this client's, under one CA) and "other" (the same names under
// another CA); and this client's key encrypted.
class ReferenceClientTlsTest : public StandinTest {
protected:
    static void SetUpTestSuite() {
        // mkdtemp makes a uniquely named directory from the pattern. If it fails, made_ stays
        // false and every test fails in SetUp.
        char pattern[] = "/tmp/nxr-client-tls-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) return;
        directory_ = made;
        const std::string script = "bash '" + source_root() + "scripts/make_test_certificates.sh' '";
        // The && chain stops at the first command that fails, so made_ is true only when both
        // certificate sets and both encrypted keys exist.
        made_ = std::system((script + directory_ + "/ours' >/dev/null 2>&1").c_str()) == 0 &&
                std::system((script + directory_ + "/other' >/dev/null 2>&1").c_str()) == 0 &&
                std::system(("openssl pkey -in '" + ours("client.key") + "' -aes256 -passout pass:secret -out '" +
                             ours("encrypted.key") + "' 2>/dev/null")
                                .c_str()) == 0 &&
                std::system(("openssl rsa -in '" + ours("desktop.pem") + "' -traditional -aes256 -passout pass:secret "
                             "-out '" + ours("traditional.key") + "' 2>/dev/null")
                                .c_str()) == 0;
    }
    static void TearDownTestSuite() {
        // Removes every generated file, keys included, once the suite ends.
        if (!directory_.empty()) std::filesystem::remove_all(directory_);
    }
    void SetUp() override {
        StandinTest::SetUp();
        // The suite's setup has no way to fail a test, so each test checks made_ here and fails
        // with the directory's name.
        ASSERT_TRUE(made_) << "the test certificates could not be made in " << directory_;
    }

    static std::string ours(const std::string& file) { return directory_ + "/ours/" + file; }
    static std::string other(const std::string& file) { return directory_ + "/other/" + file; }
    // This client's certificate and key, for the command line: the chain file, as the docs say.
    static std::vector<std::string> client_identity() {
        return {"--tls-cert", ours("client-chain.pem"), "--tls-key", ours("client.key")};
    }
    // Takes `a` by value and appends `b`, so calls can be nested to build an argument list in one
    // expression.
    static std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    WinsockSession winsock;
    static std::string directory_;
    static bool made_;
};

std::string ReferenceClientTlsTest::directory_;
bool ReferenceClientTlsTest::made_ = false;

}  // namespace

// The whole conversation through the channel, byte for byte as the plain one:
// the announcement, the device list, the import and USB exchanges, one of 64
// KiB each way (records of 16 KiB), then the service's TLS close. Pinned with
// TLS 1.2 (as the desktop speaks it) and verified to the CA with TLS 1.3.
TEST_F(ReferenceClientTlsTest, TheConversationCrossesTheChannelByteForByte) {
    const std::string desktop_sha256 = certificate_sha256(ours("desktop.pem"));
    ASSERT_EQ(desktop_sha256.size(), 64u);
    const struct {
        const char* name;
        std::vector<std::string> check;  // how the client checks the service's certificate
        int version;
        // The text the client prints after "secured: " for this case, including the cipher suite
        // the two sides pick.
        std::string secured;
    } cases[] = {
        {"pinned, TLS 1.2", {"--tls-service-sha256", fingerprint_form(desktop_sha256)}, TLS1_2_VERSION,
         "TLS 1.2, ECDHE-ECDSA-AES256-GCM-SHA384, service CN=desktop.example.test, sha256=" + desktop_sha256},
        {"to the CA by name, TLS 1.3",
         {"--tls-ca", ours("ca.pem"), "--tls-service-name", "desktop.example.test"}, TLS1_3_VERSION,
         "TLS 1.3, TLS_AES_256_GCM_SHA384, service CN=desktop.example.test, sha256=" + desktop_sha256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedListener listener;
        ASSERT_TRUE(listener.ok());
        Lines lines;
        ProgramRun run(with(with({"--port", std::to_string(listener.port()), "--bus-id", "5-1", "--bus", "5",
                                  "--device", "1"},
                                 client_identity()),
                            c.check),
                       lines);
        InterruptAtEnd interrupt_at_end{{&lines}};
        // desktop.pem serves as both certificate and key file, since it holds both. If no client
        // connects within 10 s, the socket is invalid and ready() or the handshake fails.
        TlsServicePeer service(listener.accept_within(10000), ours("desktop.pem"), ours("desktop.pem"), c.version);
        ASSERT_TRUE(service.ready());
        ASSERT_TRUE(service.handshake()) << service.why() << "\n" << joined(lines.taken_out());
        // Built from client-chain.pem, so nxr-client must send its own certificate first and the
        // CA's after it.
        EXPECT_EQ(service.client_chain_sha256(),
                  (std::vector<std::string>{certificate_sha256(ours("client.pem")), certificate_sha256(ours("ca.pem"))}))
            << "the client presents its own certificate, then its CA's";

        // What the same device answers in the clear.
        UsbDeviceEmulator reference;
        const DeviceRecord record = reference.device_record(make_device("5-1", 5, 1, 1));
        std::string pattern(65536, '\0');
        // For example, byte 0x101 holds (0x101 * 7) ^ 1, kept to one byte. The pattern varies
        // across the 64 KiB, so a swapped or repeated TLS record shows up.
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7) ^ (i >> 8));
        const std::vector<std::pair<std::string, std::string>> exchanges = {
            {std::string(), announcement_bytes({"5-1"})},
            {op_header_bytes(kOpDeviceListRequest), device_list_reply_bytes({{record, reference.interface_records()}})},
            {op_header_bytes(kOpImportRequest), import_reply_bytes(record)},
            {request_pdu(1, 1, 0, 18, setup_packet(0x80, 6, 0x0100, 0, 18)), std::string()},
            {request_pdu(2, 0, 0, 0, setup_packet(0x00, 9, 1, 0, 0)), std::string()},
            {request_pdu(3, 0, 2, 65536, std::string(8, '\0'), pattern), std::string()},
            {request_pdu(4, 1, 1, 65536), std::string()},
        };
        size_t sent = 0, received = 0;
        for (size_t i = 0; i < exchanges.size(); ++i) {
            SCOPED_TRACE(i);
            std::string expected = exchanges[i].second;
            // Without a scripted reply, the reference emulator handles the same bytes. It sees
            // every submit in the same order, so its loopback state matches the client's and the
            // 64 KiB OUT comes back on the IN.
            if (expected.empty()) expected = reference.handle(exchanges[i].first).reply;
            ASSERT_TRUE(service.send(exchanges[i].first));
            const std::string got = service.read(expected.size());
            // A short reply means the channel broke. The socket is closed and the run awaited
            // before FAIL, so the program is not left running.
            if (got.size() != expected.size()) {
                service.close();
                run.exit_status();
                FAIL() << "the reply ended short: " << service.why() << "\n" << joined(lines.taken_out());
            }
            EXPECT_TRUE(got == expected) << "the reply came through changed";
            // Counted from the service's side. In the client's summary below they swap, since the
            // service's sent bytes are the client's received ones.
            sent += exchanges[i].first.size();
            received += got.size();
        }
        // The IN submit took all 65536 bytes from the reference's loopback, so the reply compared
        // above carried the full pattern.
        EXPECT_EQ(reference.bytes_moved(kEmulatorBulkIn), 65536u) << "the loopback came back whole";

        // The close alert first, then the socket's close. The client must report the service's
        // close as a normal end, exit status 0.
        service.close_notify();
        service.close();
        ASSERT_EQ(run.exit_status(), peers::reference_client::kExitOk);
        const std::vector<std::string> out = lines.taken_out();
        ASSERT_GE(out.size(), 3u) << joined(out);
        // out[0] is the connecting line. The secured line comes before the announcement, since the
        // client announces only over the established channel.
        EXPECT_EQ(out[1], "secured: " + c.secured) << joined(out);
        EXPECT_EQ(out[2], "-> announced 5-1") << joined(out);
        EXPECT_EQ(out[out.size() - 2], "<- the service closed the connection");
        EXPECT_EQ(out.back(), "summary: the service closed the connection; answered 1 device-list request, 1 import "
                              "request and 4 submits; " + std::to_string(sent) + " bytes received, " +
                                  std::to_string(received) + " bytes sent; " + c.secured);
    }
}

// A service whose certificate is not accepted gets the handshake's first half
// and an alert, never the announcement: with TLS 1.2 nothing but handshake and
// alert records comes back, and the connection ends; with TLS 1.3 (whose
// records all look alike) the service's reads end in the alert.
TEST_F(ReferenceClientTlsTest, AServiceWhoseCertificateIsNotAcceptedGetsNothing) {
    const std::string desktop_sha256 = certificate_sha256(ours("desktop.pem"));
    const std::string other_desktop_sha256 = certificate_sha256(other("desktop.pem"));
    const std::vector<std::string> pinned = {"--tls-service-sha256", desktop_sha256};
    const struct {
        const char* name;
        std::vector<std::string> check;
        std::string certificate, key;  // what the service presents (empty: nothing)
        int version;
        std::string why;
    } cases[] = {
        {"a certificate other than the pinned one", {"--tls-service-sha256", other_desktop_sha256},
         ours("desktop.pem"), ours("desktop.pem"), TLS1_2_VERSION,
         "the service's certificate is not the pinned one (its sha256=" + desktop_sha256 + ")"},
        {"the pinned certificate's twin from another CA", pinned, other("desktop.pem"), other("desktop.pem"),
         TLS1_2_VERSION, "the service's certificate is not the pinned one (its sha256=" + other_desktop_sha256 + ")"},
        {"no certificate", pinned, "", "", TLS1_2_VERSION, "the service presented no certificate"},
        {"no certificate, to the CA", {"--tls-ca", ours("ca.pem"), "--tls-service-name", "desktop.example.test"}, "",
         "", TLS1_2_VERSION, "the service presented no certificate"},
        {"another name", {"--tls-ca", ours("ca.pem"), "--tls-service-name", "other.example.test"},
         ours("desktop.pem"), ours("desktop.pem"), TLS1_2_VERSION,
         "the service's certificate is refused: hostname mismatch (not other.example.test)"},
        {"a name that only starts the same", {"--tls-ca", ours("ca.pem"), "--tls-service-name", "desktop.example"},
         ours("desktop.pem"), ours("desktop.pem"), TLS1_2_VERSION,
         "the service's certificate is refused: hostname mismatch (not desktop.example)"},
        {"another CA", {"--tls-ca", other("ca.pem"), "--tls-service-name", "desktop.example.test"},
         ours("desktop.pem"), ours("desktop.pem"), TLS1_2_VERSION,
         "the service's certificate is refused: unable to get local issuer certificate"},
        {"a client machine's certificate from the same CA (Server Authentication only)",
         {"--tls-ca", ours("ca.pem"), "--tls-service-name", "client.example.test"}, ours("client.pem"),
         ours("client.key"), TLS1_2_VERSION, "the service's certificate is refused: unsuitable certificate purpose"},
        {"the CA's own certificate", {"--tls-ca", ours("ca.pem"), "--tls-service-name", "desktop.example.test"},
         ours("ca.pem"), ours("ca.key"), TLS1_2_VERSION, "the service's certificate is refused: "},
        {"a certificate other than the pinned one, TLS 1.3", {"--tls-service-sha256", other_desktop_sha256},
         ours("desktop.pem"), ours("desktop.pem"), TLS1_3_VERSION,
         "the service's certificate is not the pinned one (its sha256=" + desktop_sha256 + ")"},
        {"another CA, TLS 1.3", {"--tls-ca", other("ca.pem"), "--tls-service-name", "desktop.example.test"},
         ours("desktop.pem"), ours("desktop.pem"), TLS1_3_VERSION,
         "the service's certificate is refused: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedListener listener;
        ASSERT_TRUE(listener.ok());
        Lines lines;
        ProgramRun run(with(with({"--port", std::to_string(listener.port())}, client_identity()), c.check), lines);
        InterruptAtEnd interrupt_at_end{{&lines}};
        TlsServicePeer service(listener.accept_within(10000), c.certificate, c.key, c.version);
        ASSERT_TRUE(service.ready());
        const bool handshaken = service.handshake();
        // With TLS 1.2 nxr-client judges the service's certificate before its Finished message, so
        // the handshake cannot complete. With TLS 1.3 the service may finish before the alert
        // arrives.
        EXPECT_TRUE(!handshaken || c.version == TLS1_3_VERSION) << "a TLS 1.2 handshake completed";
        // Even when a TLS 1.3 handshake finished, the first read must end in the alert and not
        // yield an announcement.
        EXPECT_EQ(service.read(1), "") << "the service got data";
        EXPECT_EQ(run.exit_status(), peers::reference_client::kExitFailed);
        bool closed = false;
        // Nothing may come after the alert, and the connection must close.
        EXPECT_EQ(read_until_end(service.socket(), 10000, &closed), "") << "something after the alert";
        EXPECT_TRUE(closed) << "the client leaves";
        // Only TLS 1.2 records can be told apart by type. TLS 1.3 hides its later records behind
        // one outer type.
        if (c.version == TLS1_2_VERSION) {
            EXPECT_EQ(service.record_types(), (std::set<int>{21, 22})) << "handshake records and an alert only";
        }

        const std::vector<std::string> out = lines.taken_out();
        ASSERT_GE(out.size(), 2u) << joined(out);
        const std::string failing =
            "error: TLS handshake with 127.0.0.1:" + std::to_string(listener.port()) + " failed: " + c.why;
        // Compared as a prefix, so a reason OpenSSL may word more fully still matches.
        EXPECT_EQ(out[out.size() - 2].substr(0, failing.size()), failing) << joined(out);
        EXPECT_EQ(out.back(), std::string("summary: failed; ") + kNothing +
                                  "; 0 bytes received, 0 bytes sent; TLS not established");
        // No announcement line is printed, since nothing was sent before the channel was up.
        EXPECT_EQ(joined(out).find("announced"), std::string::npos) << joined(out);
    }
}

// A service that does not complete the handshake: one that says nothing is
// given up after the handshake's bound, one that speaks USB/IP in the clear
// is not taken for a TLS peer; neither gets anything but an alert.
TEST_F(ReferenceClientTlsTest, AServiceThatDoesNotCompleteTheHandshakeGetsNothing) {
    const struct {
        const char* name;
        std::string says;  // in the clear, once connected
        std::string why;   // how the error line goes on
    } cases[] = {
        {"silent", "", "not completed within 500 ms"},
        {"plain USB/IP", op_header_bytes(kOpDeviceListRequest), ""},
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedListener listener;
        ASSERT_TRUE(listener.ok());
        // parse_options and run are used directly, not client_main, so handshake_ms can be set to
        // 500 after parsing and the silent case ends quickly.
        peers::reference_client::Options options;
        std::string error;
        ASSERT_TRUE(peers::reference_client::parse_options(
            with(with({"nxr-client", "--port", std::to_string(listener.port())}, client_identity()),
                 {"--tls-service-sha256", certificate_sha256(ours("desktop.pem"))}),
            &options, &error))
            << error;
        options.tls.handshake_ms = 500;
        Lines lines;
        // Only output lines are collected. run takes no error-output callback.
        auto program = std::async(std::launch::async, [&] {
            return peers::reference_client::run(
                options,
                [&](const std::string& line) {
                    std::lock_guard<std::mutex> guard(lines.mutex);
                    lines.out.push_back(line);
                },
                lines.interrupted);
        });
        InterruptAtEnd interrupt_at_end{{&lines}};
        SOCKET s = listener.accept_within(10000);
        ASSERT_NE(s, INVALID_SOCKET);
        if (!c.says.empty()) {
            ASSERT_TRUE(send_all(s, c.says));
        }
        bool closed = false;
        // The test waits for the client's alert, if any, and its close before awaiting the
        // program.
        const std::string back = read_until_end(s, 10000, &closed);
        closesocket(s);
        ASSERT_EQ(program.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(program.get(), peers::reference_client::kExitFailed);
        EXPECT_TRUE(closed);
        // Nothing, or one alert record.
        EXPECT_TRUE(back.empty() || (back.size() == 7 && back[0] == 21)) << back.size() << " bytes came back";

        const std::vector<std::string> out = lines.taken_out();
        ASSERT_GE(out.size(), 2u) << joined(out);
        const std::string failing =
            "error: TLS handshake with 127.0.0.1:" + std::to_string(listener.port()) + " failed: " + c.why;
        EXPECT_EQ(out[out.size() - 2].substr(0, failing.size()), failing) << joined(out);
        // failing.size() minus c.why.size() is the length up to "failed: ". The line must go past
        // it, so even the cases with an empty `why` give a reason.
        EXPECT_GT(out[out.size() - 2].size(), failing.size() - c.why.size()) << "a reason is given";
        EXPECT_EQ(out.back(), std::string("summary: failed; ") + kNothing +
                                  "; 0 bytes received, 0 bytes sent; TLS not established");
    }
}

// A service that ends the connection before asking for a device list has
// refused this client, whichever way it ends it: exit status 3 and one line
// that says so, naming the TLS alert it sent (in the handshake or after it)
// with what it means, and where the desktop says why.
TEST_F(ReferenceClientTlsTest, AServiceThatEndsBeforeTheDeviceListHasRefusedThisClient) {
    enum class Ending { alert_record, refuses_in_handshake, closes, alert_after_handshake, close_notify_after_handshake };
    // The common prefix and suffix of the lines that name an alert. kRefusedWithoutAlert covers
    // the endings without one.
    const std::string refused = "error: the service refused this client (TLS alert ";
    const std::string where = "; the desktop's event 2000 names the reason";
    const struct {
        const char* name;
        Ending ending;
        int detail;  // the alert record's description, or the error the service's verification finds
        std::string line;
    } cases[] = {
        {"access_denied in answer to the server's hello", Ending::alert_record, 49,
         refused + "access_denied): its certificate is not accepted" + where},
        {"certificate_unknown", Ending::alert_record, 46,
         refused + "certificate_unknown): its certificate is not one the service accepts" + where},
        {"handshake_failure", Ending::alert_record, 40,
         refused + "handshake_failure): no TLS version, cipher suite or key that both sides accept" + where},
        {"an alert the registry does not name", Ending::alert_record, 199, refused + "199)" + where},
        {"its handshake finds the certificate expired", Ending::refuses_in_handshake, X509_V_ERR_CERT_HAS_EXPIRED,
         refused + "certificate_expired): its certificate has expired or is not valid yet" + where},
        {"its handshake finds the certificate's purpose wrong", Ending::refuses_in_handshake,
         X509_V_ERR_INVALID_PURPOSE,
         refused + "unsupported_certificate): its certificate is of a kind the service does not take (its key or "
                   "its usage)" + where},
        {"closed in the handshake", Ending::closes, 0, kRefusedWithoutAlert},
        // Garbage makes the service's OpenSSL send an encrypted alert, as a service that judges
        // the certificate once the handshake is done sends one.
        {"an alert after the handshake", Ending::alert_after_handshake, 0, refused + "bad_record_mac)" + where},
        {"a close_notify after the handshake", Ending::close_notify_after_handshake, 0, kRefusedWithoutAlert},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedListener listener;
        ASSERT_TRUE(listener.ok());
        Lines lines;
        ProgramRun run(with(with({"--port", std::to_string(listener.port()), "--bus-id", "5-2"}, client_identity()),
                            {"--tls-service-sha256", certificate_sha256(ours("desktop.pem"))}),
                       lines);
        InterruptAtEnd interrupt_at_end{{&lines}};
        SOCKET s = listener.accept_within(10000);
        ASSERT_NE(s, INVALID_SOCKET);
        // Only these endings complete the handshake. The rest must show "TLS not established" and
        // no announcement.
        const bool handshaken = c.ending == Ending::alert_after_handshake || c.ending == Ending::close_notify_after_handshake;
        if (c.ending == Ending::alert_record) {
            // The ClientHello, then, once the client's hello has come, a fatal alert in the clear.
            const std::string hello = client_hello();
            ASSERT_FALSE(hello.empty());
            ASSERT_TRUE(send_all(s, hello));
            // The service waits for the first byte of nxr-client's handshake reply, so the alert
            // arrives after the server's hello, as a refusal would.
            EXPECT_EQ(read_exactly(s, 1), "\x16") << "a handshake record";
            // The alert record is sent in the clear, with c.detail as the alert's description
            // byte.
            ASSERT_TRUE(send_all(s, std::string("\x15\x03\x03\x00\x02\x02", 6) + static_cast<char>(c.detail)));
            bool closed = false;
            read_until_end(s, 10000, &closed);
            EXPECT_TRUE(closed) << "the client leaves";
            closesocket(s);
        } else if (c.ending == Ending::closes) {
            // Closing without a byte sent is the plain ending during the handshake. It must read
            // as a refusal without an alert.
            closesocket(s);
        } else {
            TlsServicePeer service(s, ours("desktop.pem"), ours("desktop.pem"), TLS1_2_VERSION);
            ASSERT_TRUE(service.ready());
            // The service's verification then fails with the given error, and OpenSSL sends
            // nxr-client the alert for it, which the expected line names.
            if (c.ending == Ending::refuses_in_handshake) service.refuse_certificate_as(c.detail);
            ASSERT_EQ(service.handshake(), handshaken) << service.why();
            if (c.ending == Ending::alert_after_handshake) {
                // The injected record cannot be authenticated, so the service's read fails, and
                // its OpenSSL sends nxr-client the encrypted alert the case expects.
                service.inject(std::string("\x17\x03\x03\x00\x28", 5) + std::string(0x28, 'z'));
                EXPECT_EQ(service.read(1), "");
            }
            if (c.ending == Ending::close_notify_after_handshake) service.close_notify();
            service.close();
        }
        EXPECT_EQ(run.exit_status(), peers::reference_client::kExitRefused);
        const std::vector<std::string> out = lines.taken_out();
        ASSERT_GE(out.size(), 2u) << joined(out);
        EXPECT_EQ(out[out.size() - 2], c.line) << joined(out);
        const std::string summary = std::string("summary: refused by the service; ") + kNothing + "; 0 bytes received, ";
        EXPECT_EQ(out.back().substr(0, summary.size()), summary) << out.back();
        // The summary reports "TLS not established" exactly when the handshake did not complete.
        EXPECT_EQ(out.back().find("; TLS not established") != std::string::npos, !handshaken) << out.back();
        // An announcement shows the channel was up. Only the endings after the handshake may print
        // one.
        EXPECT_EQ(joined(out).find("announced") != std::string::npos, handshaken) << joined(out);
    }
}

// Files the channel cannot use end the run before it connects, with a line
// that names the file and says in plain words what is wrong with it (never
// OpenSSL's "system lib" or "PEM lib"): missing, a folder, unreadable,
// holding the other kind of PEM, not the certificate's key, an encrypted key
// (no prompt for its pass phrase), damaged.
TEST_F(ReferenceClientTlsTest, UnusableFilesEndTheRunBeforeItConnects) {
    // Any 64-digit pin passes parsing. These runs stop on their files before a pin is ever
    // compared.
    const std::vector<std::string> pinned = {"--tls-service-sha256", std::string(64, 'a')};
    const std::string missing = directory_ + "/missing.pem";
    const std::string damaged = directory_ + "/damaged.pem";
    const std::string unreadable = directory_ + "/unreadable.key";
    std::string certificate_text = read_file(ours("client.pem"));
    // Counting 10 bytes past the end of the PEM header line lands inside the base64 body, and 8
    // '!' characters there make the certificate undecodable.
    certificate_text.replace(certificate_text.find('\n') + 10, 8, "!!!!!!!!");  // inside the base64
    write_file(damaged, certificate_text);
    write_file(unreadable, read_file(ours("client.key")));
    // No permissions at all, so an ordinary user cannot open the copied key.
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);
    const std::string cert = "error: cannot load the certificate from ";
    const std::string key = "error: cannot load the private key from ";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string error;
    };
    std::vector<Case> cases = {
        {"no certificate file", with({"--tls-cert", missing, "--tls-key", ours("client.key")}, pinned),
         cert + missing + ": no such file"},
        {"no key file", with({"--tls-cert", ours("client-chain.pem"), "--tls-key", missing}, pinned),
         key + missing + ": no such file"},
        {"a folder for the key", with({"--tls-cert", ours("client-chain.pem"), "--tls-key", directory_}, pinned),
         key + directory_ + ": it is a folder, not a file"},
        {"a key for a certificate", with({"--tls-cert", ours("client.key"), "--tls-key", ours("client.key")}, pinned),
         cert + ours("client.key") + ": it holds a private key, not a certificate"},
        {"a certificate for a key", with({"--tls-cert", ours("client.pem"), "--tls-key", ours("client.pem")}, pinned),
         key + ours("client.pem") + ": it holds a certificate, not a private key"},
        {"a damaged certificate", with({"--tls-cert", damaged, "--tls-key", ours("client.key")}, pinned),
         cert + damaged + ": it holds no valid PEM certificate"},
        {"another machine's key", with({"--tls-cert", ours("client.pem"), "--tls-key", other("client.key")}, pinned),
         "error: the private key in " + other("client.key") + " is not the certificate's in " + ours("client.pem")},
        {"an encrypted key", with({"--tls-cert", ours("client.pem"), "--tls-key", ours("encrypted.key")}, pinned),
         key + ours("encrypted.key") +
             ": it is encrypted (it needs a pass phrase); nxr-client takes a key without one, readable by its user "
             "alone"},
        {"a key encrypted the traditional way",
         with({"--tls-cert", ours("desktop.pem"), "--tls-key", ours("traditional.key")}, pinned),
         key + ours("traditional.key") +
             ": it is encrypted (it needs a pass phrase); nxr-client takes a key without one, readable by its user "
             "alone"},
        {"a CA file without a certificate",
         with(client_identity(), {"--tls-ca", ours("client.key"), "--tls-service-name", "desktop.example.test"}),
         "error: cannot load the CA certificates from " + ours("client.key") + ": it holds a private key, not a "
         "certificate"},
    };
    // The file is opened first. If it can be read anyway, the case would not fail as expected, so
    // it is added only when the open fails.
    if (!std::ifstream(unreadable).good())  // root reads it all the same
        cases.push_back({"an unreadable key", with({"--tls-cert", ours("client.pem"), "--tls-key", unreadable}, pinned),
                         key + unreadable + ": this user may not read it (permission denied)"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedListener listener;
        ASSERT_TRUE(listener.ok());
        Lines lines;
        ProgramRun run(with({"--port", std::to_string(listener.port())}, c.arguments), lines);
        EXPECT_EQ(run.exit_status(), peers::reference_client::kExitFailed);
        // A timeout of 0 checks only what is already queued. The program has exited, so any
        // connection it made would be there.
        EXPECT_EQ(listener.accept_within(0), INVALID_SOCKET) << "it connected";
        const std::vector<std::string> out = lines.taken_out();
        ASSERT_GE(out.size(), 2u) << joined(out);
        EXPECT_EQ(out[out.size() - 2], c.error) << joined(out);
        // No line may name an OpenSSL library, such as "system lib" or "PEM lib".
        EXPECT_EQ(joined(out).find(" lib"), std::string::npos) << joined(out);
        EXPECT_EQ(out.back(), std::string("summary: failed; ") + kNothing +
                                  "; 0 bytes received, 0 bytes sent; TLS not established");
    }
}

// --forward over the channel: the USB/IP server's device list reaches the
// service through it byte for byte, and the bridge's lines say it is secured.
TEST_F(ReferenceClientTlsTest, TheBridgeCrossesTheChannelToo) {
    BoundedListener scripted_service;
    BoundedListener scripted_server;
    ASSERT_TRUE(scripted_service.ok() && scripted_server.ok());
    Lines lines;
    // The server is given as localhost:PORT, so the name goes through resolution. TLS options come
    // with --forward, since they secure the service side only.
    ProgramRun bridge(with(with({"--port", std::to_string(scripted_service.port()), "--forward",
                                 "localhost:" + std::to_string(scripted_server.port()), "--bus-id", "3-2"},
                                client_identity()),
                           {"--tls-service-sha256", certificate_sha256(ours("desktop.pem"))}),
                      lines);
    InterruptAtEnd interrupt_at_end{{&lines}};
    TlsServicePeer service(scripted_service.accept_within(10000), ours("desktop.pem"), ours("desktop.pem"),
                           TLS1_2_VERSION);
    ASSERT_TRUE(service.ready());
    ASSERT_TRUE(service.handshake()) << service.why() << "\n" << joined(lines.taken_out());
    EXPECT_EQ(service.read(announcement_bytes({"3-2"}).size()), announcement_bytes({"3-2"}));

    ASSERT_TRUE(service.send(op_header_bytes(kOpDeviceListRequest)));
    // The bridge connects to the server only once the service's request has come through the
    // channel.
    SOCKET list = scripted_server.accept_within(10000);
    ASSERT_NE(list, INVALID_SOCKET) << joined(lines.taken_out());
    EXPECT_EQ(read_exactly(list, 8), op_header_bytes(kOpDeviceListRequest));
    const std::string listing = device_list_reply_bytes({
        {make_device("3-1", 3, 1, 2), {{3, 1, 1, 0}, {7, 1, 2, 0}}},
        {make_device("3-2", 3, 2, 0), {}},
    });
    ASSERT_TRUE(send_all(list, listing));
    closesocket(list);
    // Compared with == rather than EXPECT_EQ, so a mismatch does not print the whole binary
    // listing.
    EXPECT_TRUE(service.read(listing.size()) == listing) << "the list passed on byte for byte";

    service.close_notify();
    service.close();
    EXPECT_EQ(bridge.exit_status(), peers::reference_client::kExitOk);
    const std::string text = joined(lines.taken_out());
    // Checked as a whole line, so the secured line must show the negotiated version, cipher suite
    // and the desktop's digest.
    EXPECT_NE(text.find("\nsecured: TLS 1.2, ECDHE-ECDSA-AES256-GCM-SHA384, service CN=desktop.example.test, sha256=" +
                        certificate_sha256(ours("desktop.pem")) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<- device-list request  -> passed on the server's list of 2 devices\n"
                        "<- the service closed the connection\n"),
              std::string::npos)
        << text;
}

// The channel's plaintext goes only to a connection this process made: one
// from another program (bash, here) on the same machine is not taken for it.
TEST_F(ReferenceClientTlsTest, TheLocalEndIsForAConnectionOfThisProcessOnly) {
    BoundedListener listener;
    ASSERT_TRUE(listener.ok());
    const std::string port = std::to_string(listener.port());
    // Connects, and leaves once this end closes.
    ASSERT_EQ(std::system(("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port + " && cat <&3 >/dev/null' &").c_str()), 0);
    SOCKET from_another = listener.accept_within(10000);
    ASSERT_NE(from_another, INVALID_SOCKET);
    // A second connection, made by this process, so the two accepted sockets differ only in who
    // owns their client end.
    SOCKET ours = connect_local(listener.port());
    ASSERT_NE(ours, INVALID_SOCKET);
    SOCKET from_this = listener.accept_within(10000);
    ASSERT_NE(from_this, INVALID_SOCKET);

    // The accepted socket's peer port is the client side's local port, which is what
    // loopback_client_in_this_process is given. 0 means getpeername failed.
    auto peer_port = [](SOCKET s) {
        sockaddr_in peer{};
        int length = sizeof peer;
        return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? ntohs(peer.sin_port) : 0;
    };
    EXPECT_FALSE(peers::reference_client::loopback_client_in_this_process(peer_port(from_another), listener.port()));
    EXPECT_TRUE(peers::reference_client::loopback_client_in_this_process(peer_port(from_this), listener.port()));
    // The client port belongs to this process, but the listener port given is not the one it
    // connected to, so it must not match.
    EXPECT_FALSE(peers::reference_client::loopback_client_in_this_process(peer_port(from_this), listener.port() + 1))
        << "another listener's";
    closesocket(from_another);
    closesocket(from_this);
    closesocket(ours);
}

// ---- the test certificates as the docs use them -------------------------------------

namespace {

// The rest of the line of `text` that starts with `prefix`; empty when none does.
std::string line_after(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    return std::string();
}

// The value's own bytes, in this machine's order, to be stored as REG_DWORD data.
std::string dword(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

}  // namespace

// scripts/make_test_certificates.sh's files used as the README and
// docs/securing.md say, against the whole service with RequireEncryption:
// pins.txt's issuer pin accepts the client's chain file, and a second client
// that --client issued from the same CA (leaving the set's files as they
// were), each pinning the desktop by pins.txt's SHA-256; the client's
// certificate alone, without its CA behind it, is refused (exit 3, event 2000
// says why). Every file that holds a private key is its owner's alone.
TEST_F(ReferenceClientServiceTest, TheTestCertificatesWorkAsTheDocsSay) {
    namespace fs = std::filesystem;
    const std::string pki = folder.file("certs");
    const std::string script = "bash '" + source_root() + "scripts/make_test_certificates.sh' '" + pki + "'";
    // The script is run first without --client to make the full set. Its output is discarded, and
    // only its exit status counts.
    ASSERT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0);
    auto in_pki = [&](const std::string& name) { return pki + "/" + name; };
    const std::vector<std::string> set_files = {"ca.pem", "ca.key", "desktop.pem", "desktop.pfx", "pins.txt"};
    std::vector<std::string> set_before;
    // The set's files are read before --client runs, so the comparison below can show that issuing
    // a second client touched none of them.
    for (const std::string& name : set_files) set_before.push_back(read_file(in_pki(name)));
    // With --client, the script's standard output is the new client's pin lines, saved as
    // laptop2.pins.
    ASSERT_EQ(std::system((script + " --client laptop2 >'" + in_pki("laptop2.pins") + "' 2>/dev/null").c_str()), 0);
    for (size_t i = 0; i < set_files.size(); ++i)
        EXPECT_TRUE(read_file(in_pki(set_files[i])) == set_before[i]) << set_files[i] << " changed";

    const std::string pins = read_file(in_pki("pins.txt"));
    // Each value is the rest of the pins.txt line after its label. A label that is absent yields
    // "", and the checks against computed digests below fail on it.
    const std::string desktop_sha1 = line_after(pins, "ServiceCertificate=");
    const std::string issuer_pin = "issuer-sha256=" + line_after(pins, "ClientCertificates: issuer-sha256=");
    const std::string desktop_sha256 = line_after(pins, "nxr-client: --tls-service-sha256 ");
    EXPECT_EQ(desktop_sha256, certificate_sha256(in_pki("desktop.pem")));
    EXPECT_EQ(issuer_pin, "issuer-sha256=" + certificate_sha256(in_pki("ca.pem")));
    EXPECT_EQ(line_after(pins, "ClientCertificates: sha256="), certificate_sha256(in_pki("client.pem")));
    const std::string laptop2_pins = read_file(in_pki("laptop2.pins"));
    EXPECT_EQ(line_after(laptop2_pins, "ClientCertificates: sha256="), certificate_sha256(in_pki("laptop2.pem")));
    EXPECT_EQ("issuer-sha256=" + line_after(laptop2_pins, "ClientCertificates: issuer-sha256="), issuer_pin);
    // The chain file must be the client's certificate followed by the CA's, byte for byte, since
    // that is what the issuer pin needs to see.
    EXPECT_TRUE(read_file(in_pki("laptop2-chain.pem")) == read_file(in_pki("laptop2.pem")) + read_file(in_pki("ca.pem")))
        << "laptop2-chain.pem: laptop2.pem, then ca.pem";

    // desktop.pem and desktop.pfx are in this list because they hold the desktop's private key.
    for (const char* name : {"ca.key", "desktop.pem", "desktop.pfx", "client.key", "laptop2.key"})
        EXPECT_EQ(fs::status(in_pki(name)).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
    for (const char* name : {"ca.pem", "client-chain.pem", "laptop2-chain.pem", "pins.txt"})
        EXPECT_NE(fs::status(in_pki(name)).permissions() & fs::perms::others_read, fs::perms::none) << name;

    // The desktop's certificate and key (desktop.pem holds both) in LocalMachine\My, and the policy.
    const std::string desktop = read_file(in_pki("desktop.pem"));
    const std::string end_of_certificate = "-----END CERTIFICATE-----\n";
    // desktop.pem holds the certificate first and the key after it. The split at the end marker
    // gives the store each part separately.
    const size_t split = desktop.find(end_of_certificate);
    ASSERT_NE(split, std::string::npos);
    ASSERT_TRUE(standin::add_machine_certificate(desktop.substr(0, split + end_of_certificate.size()),
                                                 desktop.substr(split + end_of_certificate.size())));
    // REG_SZ data carries its terminating NUL, so the string is given one explicitly.
    standin::registry_set_value(kPolicyKeyPath, kServiceCertificateValue, REG_SZ, desktop_sha1 + std::string(1, '\0'));
    set_policy(kClientCertificatesValue, {issuer_pin});
    // With RequireEncryption set to 1, the service takes only TLS connections. Every accepted
    // client below passes its certificate options.
    standin::registry_set_value(kPolicyKeyPath, kRequireEncryptionValue, REG_DWORD, dword(1));

    const struct {
        const char* certificate;
        const char* key;
        const char* device;
    } accepted[] = {{"client-chain.pem", "client.key", "1"}, {"laptop2-chain.pem", "laptop2.key", "2"}};
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.certificate);
        // Counted before each run, since both accepted clients plug a device into the same driver.
        const size_t plugged = driver.plugin_records().size();
        Lines lines;
        ProgramRun run({"--bus-id", std::string("2-") + c.device, "--bus", "2", "--device", c.device, "--tls-cert",
                        in_pki(c.certificate), "--tls-key", in_pki(c.key), "--tls-service-sha256", desktop_sha256},
                       lines);
        InterruptAtEnd interrupt_at_end{{&lines}};
        // A new plug-in record shows the service accepted the client and imported its device. The
        // program is then interrupted, which counts as a normal end.
        EXPECT_TRUE(wait_until([&] { return driver.plugin_records().size() == plugged + 1; }, 10000))
            << joined(lines.taken_out());
        lines.interrupted = true;
        EXPECT_EQ(run.exit_status(), peers::reference_client::kExitOk) << joined(lines.taken_out());
    }

    const size_t events_before = standin::recorded_events().size();
    const size_t plugged = driver.plugin_records().size();
    Lines lines;
    // client.pem holds only the client's certificate, without its CA, so the issuer pin has
    // nothing to match, and the service refuses the client.
    ProgramRun run({"--bus-id", "2-3", "--tls-cert", in_pki("client.pem"), "--tls-key", in_pki("client.key"),
                    "--tls-service-sha256", desktop_sha256},
                   lines);
    EXPECT_EQ(run.exit_status(), peers::reference_client::kExitRefused);
    const std::vector<std::string> out = lines.taken_out();
    ASSERT_GE(out.size(), 2u) << joined(out);
    // The service may say it with an alert or with its close alone.
    EXPECT_TRUE(std::regex_match(out[out.size() - 2],
                                 std::regex("error: the service (refused this client \\(TLS alert [a-z_0-9]+\\)(: [^;]+)?|"
                                            "closed the connection before asking for a device list: it refused this "
                                            "client); the desktop's event 2000 names the reason")))
        << joined(out);
    // The refused client must not have plugged anything in.
    EXPECT_EQ(driver.plugin_records().size(), plugged);
    std::vector<std::string> refused;
    // The event is awaited, not read once, since the service may record it after the client has
    // already exited.
    EXPECT_TRUE(wait_until([&] { return !(refused = events_since(events_before, EventId::client_refused)).empty(); }));
    for (const std::string& r : refused)
        EXPECT_NE(r.find("the certificate is not accepted (not pinned): sha256=" + certificate_sha256(in_pki("client.pem"))),
                  std::string::npos)
            << r;
}
