// The virtual host on a scripted driver. First with a device loop in place of
// the service: the loop reads each request from the driver as the service
// would, answers it from a UsbDeviceEmulator and writes the reply back in the
// order the service writes it (header and descriptor words in host order).
// The whole service between the virtual host and an emulated client is in
// end_to_end_test.cpp.
#include "host/host_fixture.h"
#include "peers/usb_device_emulator.h"
#include "peers/virtual_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace peers;

namespace {

// The scripted driver and every DeviceLoop open this same path. The malformed-reply test appends a
// suffix per case, so each case gets a driver of its own.
const char* const kDriverPath = "\\\\?\\ROOT#SYSTEM#0001#{virtual-host-test}";

// Plays the service's side of the driver: reads requests, answers them from
// the emulator. With a batch of n it gathers n requests (or as many as arrive
// within `batch_wait_ms` of the first) and answers them last first.
class DeviceLoop {
public:
    // What the loop writes for one reply (already in host order): by default
    // the reply alone.
    using Tamper = std::function<std::vector<std::string>(const std::string& reply)>;

    // The loop thread starts only if the driver opens; ok() reports that, and when it is false no
    // request is ever read. The stop event is manual-reset, so once the destructor sets it, it
    // stays signalled for every later wait.
    DeviceLoop(UsbDeviceEmulator& emulator, Tamper tamper = nullptr, size_t batch = 1, DWORD batch_wait_ms = INFINITE,
               const std::string& path = kDriverPath)
        : emulator_(emulator), tamper_(std::move(tamper)), batch_(batch), batch_wait_ms_(batch_wait_ms) {
        driver_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        stop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (driver_ != INVALID_HANDLE_VALUE) thread_ = std::thread(&DeviceLoop::run, this);
    }
    // Stop is set before the join because the thread waits on its read and on stop together.
    // Without the event, the join would block on a read that never completes.
    ~DeviceLoop() {
        SetEvent(stop_);
        if (thread_.joinable()) thread_.join();
        if (driver_ != INVALID_HANDLE_VALUE) CloseHandle(driver_);
        CloseHandle(stop_);
    }

    bool ok() const { return driver_ != INVALID_HANDLE_VALUE; }
    // Every request read, as read (network order).
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return requests_;
    }
    // Requests the emulator refused to handle; these are skipped and get no reply at all.
    unsigned rejected() const { return rejected_.load(); }

private:
    // Walks the batch from its end, so of two gathered requests the later one is answered first.
    // The conversion leaves each reply in host order, which is the order the tamper functions
    // decode with. The batch is cleared so the next gathering starts empty.
    void answer(std::vector<std::string>* batch) {
        for (auto it = batch->rbegin(); it != batch->rend(); ++it) {
            PduExchange exchange = emulator_.handle(*it);
            if (!exchange.ok()) {
                ++rejected_;
                continue;
            }
            std::string reply = exchange.reply;
            convert_pdu(&reply, ByteOrder::network);
            // Each string the tamper returns is written separately. A tamper can shorten the
            // reply, lengthen it, or return it twice.
            for (const std::string& pdu : tamper_ ? tamper_(reply) : std::vector<std::string>{reply}) write(pdu);
        }
        batch->clear();
    }

    // One WriteFile per PDU, waited on when it is pending, so two replies never share a write and
    // each reaches the driver before the next is started.
    void write(const std::string& pdu) {
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof ov);
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD done = 0;
        if (!WriteFile(driver_, pdu.data(), (DWORD)pdu.size(), &done, &ov) && GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(driver_, &ov, &done, TRUE);
        CloseHandle(ov.hEvent);
    }

    // Keeps at most one overlapped read outstanding, tracked by `reading`, and waits on that read
    // together with stop. While a batch is partly gathered, the wait is bounded by batch_wait_ms_,
    // and a timeout answers whatever has arrived. A failed read, the stop event or a failed wait
    // ends the loop.
    void run() {
        // Sized to the largest PDU, so one read takes a whole request.
        std::vector<char> buffer(kMaxPduBytes);
        std::vector<std::string> batch;
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof ov);
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        bool reading = false;
        for (;;) {
            if (!reading) {
                DWORD ignored = 0;
                if (!ReadFile(driver_, buffer.data(), (DWORD)buffer.size(), &ignored, &ov) &&
                    GetLastError() != ERROR_IO_PENDING)
                    break;
                reading = true;
            }
            const HANDLE events[2] = {ov.hEvent, stop_};
            // With an empty batch the wait is unbounded. For example, with batch 3 and 5 ms: after
            // the first request, if 5 ms pass with nothing more, that one request is answered
            // alone.
            DWORD waited = WaitForMultipleObjects(2, events, FALSE, batch.empty() ? INFINITE : batch_wait_ms_);
            if (waited == WAIT_TIMEOUT) {
                answer(&batch);
                continue;
            }
            // WAIT_OBJECT_0 + 1 is the stop event. It and any wait failure leave the loop.
            if (waited != WAIT_OBJECT_0) break;
            DWORD length = 0;
            // Cleared before the result is fetched so the next pass issues a fresh read. A failed
            // result then exits without trying to cancel a read that has already finished.
            reading = false;
            if (!GetOverlappedResult(driver_, &ov, &length, FALSE)) break;
            // The length is what the driver delivered, so each completed read is exactly one
            // request PDU.
            std::string pdu(buffer.data(), length);
            {
                // Recorded under the mutex before answering, since requests() copies the list from
                // the test thread while this thread runs.
                std::lock_guard<std::mutex> guard(mutex_);
                requests_.push_back(pdu);
            }
            batch.push_back(std::move(pdu));
            // With the default batch of 1, every request is answered as soon as it is read.
            if (batch.size() >= batch_) answer(&batch);
        }
        // A read still pending at exit is cancelled and waited for. Otherwise the system could
        // still write into buffer and ov after they leave scope.
        if (reading) {
            DWORD ignored = 0;
            CancelIoEx(driver_, &ov);
            GetOverlappedResult(driver_, &ov, &ignored, TRUE);
        }
        CloseHandle(ov.hEvent);
    }

    UsbDeviceEmulator& emulator_;
    const Tamper tamper_;
    const size_t batch_;
    const DWORD batch_wait_ms_;
    HANDLE driver_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = nullptr;
    std::thread thread_;
    // Mutable so the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    // Atomic because the loop thread increments it while the test thread reads it.
    std::atomic<unsigned> rejected_{0};
};

// Each test gets a fresh scripted driver at kDriverPath and a fresh emulator; DeviceLoops open
// that path to reach the driver.
class VirtualHostTest : public StandinTest {
protected:
    standin::ScriptedDriver driver_{kDriverPath};
    UsbDeviceEmulator emulator_;
};

// Sets configuration 1 without the driver.
void configure_directly(UsbDeviceEmulator& emulator) {
    PduHeader h;
    std::memset(&h, 0, sizeof h);
    h.command = kCmdSubmit;
    std::string setup = setup_packet(0x00, 9, 1, 0, 0);
    std::memcpy(h.setup, setup.data(), 8);
    // Encoded in network order, the order in which the loop hands the emulator requests read from
    // the driver.
    PduExchange exchange = emulator.handle(encode_pdu_header(h, ByteOrder::network));
    ASSERT_TRUE(exchange.ok());
    ASSERT_EQ(exchange.status, 0);
}

// Reads a little-endian 16-bit value at `at`; the caller must leave two bytes there. For
// setup_packet(0x80, 6, 0x0302, 0x0409, 255), bytes 2 and 3 are 0x02 and 0x03, giving 0x0302.
uint16_t le16(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// ---- enumeration ---------------------------------------------------------------------------

TEST_F(VirtualHostTest, EnumeratesTheEmulatedDevice) {
    DeviceLoop loop(emulator_);
    ASSERT_TRUE(loop.ok());
    // The 10000 is how long the host waits for a reply in milliseconds; the no-reply test times
    // this with 300. 0x00050006 is the device id that every request header must carry.
    VirtualHost host(driver_, 10000, 0x00050006);

    // 9 is the address to assign; the test checks it both in the address step and in the emulator
    // afterwards.
    DeviceSummary device = host.enumerate(9);
    ASSERT_TRUE(device.ok) << device.failure;
    EXPECT_EQ(device.usb_version, 0x0200);
    EXPECT_EQ(device.device_class, 0);
    EXPECT_EQ(device.max_packet_size0, 64);
    EXPECT_EQ(device.vendor_id, 0x1234);
    EXPECT_EQ(device.product_id, 0x5678);
    EXPECT_EQ(device.device_release, 0x0100);
    EXPECT_EQ(device.configuration_count, 1);
    EXPECT_EQ(device.configuration_value, 1);
    EXPECT_EQ(device.address, 9);
    EXPECT_EQ(device.manufacturer, "NXR Test Devices");
    EXPECT_EQ(device.product, "Loopback Emulator");
    EXPECT_EQ(device.serial, "NXR-0001");
    EXPECT_EQ(device.device_descriptor, emulator_.device_descriptor());
    EXPECT_EQ(device.configuration_descriptor, emulator_.configuration_descriptor());
    ASSERT_EQ(device.interfaces.size(), 1u);
    const InterfaceSummary& interface = device.interfaces[0];
    EXPECT_EQ(interface.interface_class, 0xff);
    ASSERT_EQ(interface.endpoints.size(), 3u);
    struct Expected {
        uint8_t address, type;
        uint16_t max_packet;
    };
    const Expected endpoints[] = {{0x81, 2, 512}, {0x02, 2, 512}, {0x83, 1, 1024}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(interface.endpoints[i].address, endpoints[i].address);
        EXPECT_EQ(interface.endpoints[i].type(), endpoints[i].type);
        EXPECT_EQ(interface.endpoints[i].max_packet_size, endpoints[i].max_packet);
    }
    EXPECT_EQ(emulator_.address(), 9);
    EXPECT_EQ(emulator_.configuration(), 1);

    // The requests as the loop read them: increasing sequence numbers, the
    // device id given, and the usual order of the steps.
    struct Step {
        uint8_t type, request;
        uint16_t value, index, length;
    };
    // The device descriptor is read first as 64 bytes before the address is set, then in full as
    // 18. The configuration is read first as its 9-byte header and then as its total of 39. Then
    // come string 0 and strings 1 to 3, and finally the configuration is set.
    const Step steps[] = {
        {0x80, 6, 0x0100, 0, 64},     {0x00, 5, 9, 0, 0},           {0x80, 6, 0x0100, 0, 18},
        {0x80, 6, 0x0200, 0, 9},      {0x80, 6, 0x0200, 0, 39},     {0x80, 6, 0x0300, 0, 255},
        {0x80, 6, 0x0301, 0x0409, 255}, {0x80, 6, 0x0302, 0x0409, 255}, {0x80, 6, 0x0303, 0x0409, 255},
        {0x00, 9, 1, 0, 0},
    };
    std::vector<std::string> requests = loop.requests();
    ASSERT_EQ(requests.size(), sizeof steps / sizeof steps[0]);
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        // No step sends OUT data, so every PDU is the bare header.
        ASSERT_EQ(requests[i].size(), kPduHeaderBytes) << "no OUT data stage in enumeration";
        PduHeader h = decode_pdu_header(requests[i].data(), ByteOrder::network);
        EXPECT_EQ(h.command, kCmdSubmit);
        // Sequence numbers start at 1 and rise by one per request, so request i carries i + 1 and
        // the last one equals last_sequence_number().
        EXPECT_EQ(h.sequence_number, i + 1);
        EXPECT_EQ(h.device_id, 0x00050006u);
        EXPECT_EQ(h.endpoint, 0u);
        // Direction and data_length follow bit 0x80 of the request type: an IN step asks for
        // wLength bytes, an OUT step for none.
        EXPECT_EQ(h.direction, steps[i].type & 0x80 ? 1u : 0u);
        EXPECT_EQ(h.data_length, steps[i].type & 0x80 ? steps[i].length : 0u);
        EXPECT_EQ(h.packet_count, 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.setup), 8),
                  setup_packet(steps[i].type, steps[i].request, steps[i].value, steps[i].index, steps[i].length));
    }
    EXPECT_EQ(host.last_sequence_number(), requests.size());
    EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(VirtualHostTest, DescribeListsTheDevice) {
    DeviceLoop loop(emulator_);
    VirtualHost host(driver_);
    DeviceSummary device = host.enumerate();
    ASSERT_TRUE(device.ok) << device.failure;
    EXPECT_EQ(describe(device),
              "Device 001: ID 1234:5678 NXR Test Devices Loopback Emulator\n"
              "  bcdUSB              2.00\n"
              "  bDeviceClass         0 Defined at Interface level\n"
              "  bDeviceSubClass      0\n"
              "  bDeviceProtocol      0\n"
              "  bMaxPacketSize0     64\n"
              "  idVendor        0x1234\n"
              "  idProduct       0x5678\n"
              "  bcdDevice           1.00\n"
              "  iManufacturer      NXR Test Devices\n"
              "  iProduct           Loopback Emulator\n"
              "  iSerial            NXR-0001\n"
              "  bNumConfigurations   1\n"
              "  Configuration 1\n"
              "    Interface 0 alt 0: class 0xff subclass 0x00 protocol 0x00 (Vendor Specific Class), 3 endpoints\n"
              "      Endpoint 0x81 EP 1 IN  Bulk        max packet  512 interval 0\n"
              "      Endpoint 0x02 EP 2 OUT Bulk        max packet  512 interval 0\n"
              "      Endpoint 0x83 EP 3 IN  Isochronous max packet 1024 interval 1\n");
}

TEST_F(VirtualHostTest, ConfigurationParsingChecksEveryLength) {
    const std::string good = emulator_.configuration_descriptor();
    // Copies the good descriptor with one byte replaced, so each case breaks exactly one field.
    auto with = [&](size_t at, uint8_t value) {
        std::string copy = good;
        copy[at] = static_cast<char>(value);
        return copy;
    };
    struct Case {
        const char* what;
        std::string descriptor;
    };
    // Offsets in the 39-byte descriptor: the header is bytes 0 to 8 (type at 1, total length at 2,
    // interface count at 4), the interface starts at 9 (its type at 10, its endpoint count at 13),
    // and the endpoints start at 18, 25 and 32. with(32, 8) makes the last endpoint end at 40, one
    // byte past the data.
    const Case cases[] = {
        {"nothing", ""},
        {"header cut", good.substr(0, 8)},
        {"not a configuration", with(1, 4)},
        {"wTotalLength beyond the bytes", with(2, 40)},
        {"wTotalLength short of the bytes", with(2, 38)},
        {"interface descriptor of length 0", with(9, 0)},
        {"interface descriptor too short for one", with(9, 8)},
        {"descriptor running past the end", with(32, 8)},
        {"endpoint descriptor too short for one", with(25, 6)},
        {"endpoint count stated wrong", with(13, 2)},
        {"interface count stated wrong", with(4, 2)},
        {"endpoint before any interface", with(10, 0x21)},  // the interface becomes an unknown descriptor
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceSummary summary;
        EXPECT_FALSE(parse_configuration(c.descriptor, &summary));
        // A refusal must also give a reason in failure, not only return false.
        EXPECT_NE(summary.failure, "");
    }
    DeviceSummary summary;
    EXPECT_TRUE(parse_configuration(good, &summary)) << summary.failure;
    // An unknown descriptor between the interface and its endpoints is skipped.
    std::string extra = good.substr(0, 18) + std::string("\x04\x21\x00\x00", 4) + good.substr(18);
    // A 4-byte unknown descriptor is inserted at 18, ahead of the first endpoint, and byte 2 is
    // raised to the new total of 43. The high length byte stays zero.
    extra[2] = static_cast<char>(extra.size());
    EXPECT_TRUE(parse_configuration(extra, &summary)) << summary.failure;
    ASSERT_EQ(summary.interfaces.size(), 1u);
    EXPECT_EQ(summary.interfaces[0].endpoints.size(), 3u);

    EXPECT_EQ(string_descriptor_text(emulator_.string_descriptor(2)), "Loopback Emulator");
    // The length byte claims 8, but only 7 bytes follow. 'a' and 0x00e9 are read, and the latter
    // becomes '?'. The trailing 'b' lacks its second byte and is dropped.
    EXPECT_EQ(string_descriptor_text(std::string("\x08\x03" "a\0\xe9\0b", 7)), "a?") << "cut at its bytes";
    // Type byte 2 is not a string descriptor, so no text results.
    EXPECT_EQ(string_descriptor_text(std::string("\x06\x02" "a\0b\0", 6)), "") << "not a string";
    // Confirms that setup_packet stores wValue little-endian at offset 2.
    EXPECT_EQ(le16(setup_packet(0x80, 6, 0x0302, 0x0409, 255), 2), 0x0302);
}

// ---- transfers ------------------------------------------------------------------------------

TEST_F(VirtualHostTest, BulkLoopbackIsochronousAndStallThroughTheDriver) {
    DeviceLoop loop(emulator_);
    VirtualHost host(driver_);
    ASSERT_TRUE(host.set_configuration(1).ok());

    std::string data(3000, '\0');
    // The pattern repeats every 251 bytes, so its period does not match the 512-byte packets, and
    // a shifted or reordered chunk shows up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    TransferResult out = host.bulk_out(kEmulatorBulkOut, data);
    ASSERT_TRUE(out.ok()) << out.failure;
    EXPECT_EQ(out.actual_length, 3000u);
    EXPECT_EQ(out.data, "");

    // The emulator loops OUT data back: the 3000 bytes come back as 1000 and then the remaining
    // 2000, even though 4096 are asked for.
    TransferResult in = host.bulk_in(kEmulatorBulkIn, 1000);
    ASSERT_TRUE(in.ok()) << in.failure;
    EXPECT_EQ(in.data, data.substr(0, 1000));
    in = host.bulk_in(kEmulatorBulkIn, 4096);
    ASSERT_TRUE(in.ok()) << in.failure;
    EXPECT_EQ(in.actual_length, 2000u);
    EXPECT_EQ(in.data, data.substr(1000));

    // 8 packets of 100 bytes from frame 250. Byte j of packet i holds (250 + i + j) & 0xff; for
    // example, packet 7 byte 99 gives 356 & 0xff = 100.
    TransferResult iso = host.iso_in(kEmulatorIsoIn, 8, 100, 250);
    ASSERT_TRUE(iso.ok()) << iso.failure;
    EXPECT_EQ(iso.start_frame, 250u);
    EXPECT_EQ(iso.error_count, 0u);
    ASSERT_EQ(iso.packets.size(), 8u);
    ASSERT_EQ(iso.packet_data.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(iso.packets[i].offset, i * 100);
        EXPECT_EQ(iso.packets[i].length, 100u);
        EXPECT_EQ(iso.packets[i].actual_length, 100u);
        EXPECT_EQ(iso.packets[i].status, 0u);
        ASSERT_EQ(iso.packet_data[i].size(), 100u);
        EXPECT_EQ(static_cast<uint8_t>(iso.packet_data[i][0]), (250 + i) & 0xff);
        EXPECT_EQ(static_cast<uint8_t>(iso.packet_data[i][99]), (250 + i + 99) & 0xff);
    }

    // A stall is a completed transfer with a non-zero status, so completed is true while ok() is
    // false.
    TransferResult stalled = host.get_descriptor(6, 0, 0, 10);  // no device qualifier
    EXPECT_TRUE(stalled.completed) << stalled.failure;
    EXPECT_EQ(stalled.status, kStatusStall);
    EXPECT_FALSE(stalled.ok());
    // Endpoint 2 is the bulk OUT endpoint, so asking it for IN data stalls.
    TransferResult wrong_way = host.bulk_in(0x82, 8);
    EXPECT_TRUE(wrong_way.completed);
    EXPECT_EQ(wrong_way.status, kStatusStall);

    // Counted per endpoint: 3000 bytes each way for bulk and 8 × 100 for isochronous.
    EXPECT_EQ(emulator_.bytes_moved(kEmulatorBulkOut), 3000u);
    EXPECT_EQ(emulator_.bytes_moved(kEmulatorBulkIn), 3000u);
    EXPECT_EQ(emulator_.bytes_moved(kEmulatorIsoIn), 800u);
    EXPECT_EQ(loop.rejected(), 0u);

    // The bulk OUT request as the driver handed it over: big-endian words,
    // then the data as it was.
    std::vector<std::string> requests = loop.requests();
    // Request 0 is the set_configuration, so the bulk OUT transfer is request 1.
    ASSERT_GE(requests.size(), 2u);
    const std::string& bulk = requests[1];
    // A 48-byte header followed by the 3000 OUT bytes unchanged.
    ASSERT_EQ(bulk.size(), 48u + 3000u);
    const unsigned char expected_words[] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2,
                                            0, 0, 0, 0, 0, 0, 0x0b, 0xb8};
    EXPECT_EQ(bulk.substr(0, sizeof expected_words),
              std::string(reinterpret_cast<const char*>(expected_words), sizeof expected_words));
    EXPECT_EQ(bulk.substr(48), data);
}

TEST_F(VirtualHostTest, RequestsThatDoNotFitAPduAreNotSent) {
    VirtualHost host(driver_, 100);
    // 1024 packets of 1024 bytes exceed what a PDU may carry, so the host refuses before sending
    // anything. A 5-byte setup instead of 8 is refused the same way.
    TransferResult result = host.iso_in(kEmulatorIsoIn, 1024, 1024);
    EXPECT_FALSE(result.completed);
    EXPECT_NE(result.failure, "");
    EXPECT_FALSE(host.control_transfer("short").completed);
    EXPECT_EQ(host.last_sequence_number(), 0u) << "nothing was pushed";
}

TEST_F(VirtualHostTest, RepliesAreMatchedBySequenceNumber) {
    // The loop answers two requests at a time, the later one first.
    DeviceLoop loop(emulator_, nullptr, 2);
    // With a batch of 2 and no time limit, the loop holds the first request until the second
    // arrives and answers the second first. Each reply must therefore reach its caller by sequence
    // number, not by arrival order.
    VirtualHost host(driver_);
    TransferResult device, configuration;
    std::thread first([&] { device = host.get_descriptor(1, 0, 0, 18); });
    std::thread second([&] { configuration = host.get_descriptor(2, 0, 0, 255); });
    first.join();
    second.join();
    ASSERT_TRUE(device.ok()) << device.failure;
    ASSERT_TRUE(configuration.ok()) << configuration.failure;
    EXPECT_EQ(device.data, emulator_.device_descriptor());
    EXPECT_EQ(configuration.data, emulator_.configuration_descriptor());
    EXPECT_TRUE(host.unexpected().empty());
}

TEST_F(VirtualHostTest, SeveralThreadsShareTheHost) {
    // A batch of 3 with a 5 ms wait, so calls from the three threads are often answered out of
    // order and sometimes alone.
    DeviceLoop loop(emulator_, nullptr, 3, 5);
    VirtualHost host(driver_);
    ASSERT_TRUE(host.set_configuration(1).ok());
    std::atomic<unsigned> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Thread 1 passes i as the start frame. Byte 0 of packet 1 is then i + 1, by the
                // fill rule the bulk test shows.
                TransferResult r = t == 0   ? host.get_device_descriptor()
                                   : t == 1 ? host.iso_in(kEmulatorIsoIn, 2, 16, static_cast<uint32_t>(i))
                                            : host.get_string(2);
                const bool right = t == 0   ? r.data == emulator_.device_descriptor()
                                   : t == 1 ? r.packet_data.size() == 2 &&
                                                  static_cast<uint8_t>(r.packet_data[1][0]) == i + 1
                                            : r.data == emulator_.string_descriptor(2);
                if (r.ok() && right) ++good;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // 3 threads × 20 transfers, all correct. With the set_configuration first, the last sequence
    // number is 61.
    EXPECT_EQ(good.load(), 60u);
    EXPECT_EQ(host.last_sequence_number(), 61u);
    EXPECT_TRUE(host.unexpected().empty());
}

// ---- failures -------------------------------------------------------------------------------

TEST_F(VirtualHostTest, NoReplyTimesOutAndALateOneIsSetAside) {
    // No loop is running yet, so the request waits in the driver until the 300 ms run out.
    VirtualHost host(driver_, 300);
    const auto started = std::chrono::steady_clock::now();
    TransferResult result = host.bulk_in(kEmulatorBulkIn, 8);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(result.completed);
    EXPECT_NE(result.failure.find("no reply"), std::string::npos) << result.failure;
    // The lower bound sits below 300 to leave slack for timer granularity.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(10));

    // The loop now answers the stale request and the next one.
    DeviceLoop loop(emulator_);
    // The new loop first reads the stale request 1 and answers it. The host is now waiting for
    // request 2, so it sets reply 1 aside, in host order, in unexpected().
    TransferResult next = host.get_device_descriptor();
    EXPECT_TRUE(next.ok()) << next.failure;
    std::vector<std::string> unexpected = host.unexpected();
    ASSERT_EQ(unexpected.size(), 1u);
    EXPECT_EQ(decode_pdu_header(unexpected[0].data(), ByteOrder::host).sequence_number, 1u);
}

TEST_F(VirtualHostTest, MalformedRepliesAreReported) {
    // Turns a header change into a Tamper: it decodes the host-order header, changes it,
    // re-encodes it and keeps the rest of the reply.
    auto edit = [](void (*change)(PduHeader*)) {
        return [change](const std::string& reply) {
            PduHeader h = decode_pdu_header(reply.data(), ByteOrder::host);
            change(&h);
            return std::vector<std::string>{encode_pdu_header(h, ByteOrder::host) + reply.substr(kPduHeaderBytes)};
        };
    };
    struct Case {
        const char* what;
        DeviceLoop::Tamper tamper;
        bool iso;              // an isochronous transfer instead of a device descriptor
        bool completes;        // the transfer still succeeds
        size_t unexpected;     // replies set aside
    };
    // Cases with 0 set aside carry the right sequence number and are refused as the answer. Cases
    // with 1 cannot be matched to the request, so they are kept in unexpected() and the transfer
    // waits out its 300 ms. When written twice, the first copy completes and the second is set
    // aside.
    const Case cases[] = {
        {"cut by a byte", [](const std::string& r) { return std::vector<std::string>{r.substr(0, r.size() - 1)}; },
         false, false, 0},
        {"a byte too many", [](const std::string& r) { return std::vector<std::string>{r + "x"}; }, false, false, 0},
        {"another endpoint", edit([](PduHeader* h) { h->endpoint = 1; }), false, false, 0},
        {"another direction", edit([](PduHeader* h) { h->direction = 0; }), false, false, 0},
        {"another device", edit([](PduHeader* h) { h->device_id ^= 1; }), false, false, 0},
        {"a packet less", [](const std::string& r) {
             PduHeader h = decode_pdu_header(r.data(), ByteOrder::host);
             // One packet fewer: the count drops by one and the last descriptor is cut from the
             // end of the reply.
             h.packet_count -= 1;
             return std::vector<std::string>{encode_pdu_header(h, ByteOrder::host) +
                                             r.substr(kPduHeaderBytes, r.size() - kPduHeaderBytes - kIsoDescriptorBytes)};
         },
         true, false, 0},
        {"packets longer than the data", [](const std::string& r) {
             std::string copy = r;
             // The last 16 bytes are read as the final packet's descriptor, and its actual length
             // is moved one away from the data it describes.
             IsoPacketDescriptor d = decode_iso_descriptor(copy.data() + copy.size() - 16, ByteOrder::host);
             d.actual_length += 1;
             copy.replace(copy.size() - 16, 16, encode_iso_descriptor(d, ByteOrder::host));
             return std::vector<std::string>{copy};
         },
         true, false, 0},
        {"packets shorter than the data", [](const std::string& r) {
             std::string copy = r;
             IsoPacketDescriptor d = decode_iso_descriptor(copy.data() + copy.size() - 16, ByteOrder::host);
             d.actual_length -= 1;
             copy.replace(copy.size() - 16, 16, encode_iso_descriptor(d, ByteOrder::host));
             return std::vector<std::string>{copy};
         },
         true, false, 0},
        {"another sequence number", edit([](PduHeader* h) { h->sequence_number += 100; }), false, false, 1},
        {"a submit request written back", edit([](PduHeader* h) { h->command = kCmdSubmit; }), false, false, 1},
        {"words left in network order",
         [](const std::string& r) {
             std::string copy = r;
             convert_pdu(&copy, ByteOrder::host);
             return std::vector<std::string>{copy};
         },
         false, false, 1},
        {"shorter than a header", [](const std::string& r) { return std::vector<std::string>{r.substr(0, 47)}; },
         false, false, 1},
        {"written twice", [](const std::string& r) { return std::vector<std::string>{r, r}; }, false, true, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A distinct path per case gives each case a driver of its own.
        const std::string path = std::string(kDriverPath) + "-" + std::to_string(++n);
        standin::ScriptedDriver driver(path);
        UsbDeviceEmulator emulator;
        // Configured without the loop, because the tamper would distort a set_configuration reply
        // as well.
        configure_directly(emulator);
        VirtualHost host(driver, 300);
        {
            // The loop uses this case's tamper and path; the device descriptor or the isochronous
            // transfer below then goes through it.
            DeviceLoop loop(emulator, c.tamper, 1, INFINITE, path);
            ASSERT_TRUE(loop.ok());
            TransferResult result = c.iso ? host.iso_in(kEmulatorIsoIn, 2, 8) : host.get_device_descriptor();
            EXPECT_EQ(result.completed, c.completes) << result.failure;
            EXPECT_EQ(result.failure.empty(), c.completes);
        }  // every write of the loop is done
        // Counted only after the loop is destroyed, so a second copy written after the transfer
        // returned is included.
        EXPECT_EQ(host.unexpected().size(), c.unexpected);
    }
}

}  // namespace
