// usbip_probe: plays the client's side of the USB/IP conversation with the service, for the Wine
// checks. Connects to 127.0.0.1:9527 (tried again while refused, for 5 s at most) and carries out
// its steps, in order, on that one connection:
//
//   announce:BUSID     sends an announcement of one device (code 0x000A, count 1, one 56-byte
//                      record, zero but for BUSID at offset 12)
//   record:BUSID       sends one such 56-byte record alone
//   list:BUSID         sends a device-list reply naming one device: bus 1, device 2, speed 3,
//                      vendor 0x1234, product 0x5678, release 0x0100, one configuration and one
//                      interface (FF 00 00 00)
//   import:BUSID       sends an import reply with the same device record
//   hex:BYTES          sends BYTES, given in hexadecimal ("0111000a")
//   recv:COUNT:MS      reads until COUNT bytes have come, the stream ends, or MS ms have passed
//   idle:MS            reads until MS ms pass with nothing arriving, or the stream ends
//   close              closes the connection gracefully
//
// Each reading step prints one line: "STEP bytes=HEX end=HOW after=Nms", HOW being
//   count   COUNT bytes came (recv)        quiet   nothing more came within MS
//   eof     the service closed the stream  reset   the service reset the connection
//   error:N any other failure
// Output is binary ("\n" only). Exit status: 0 when every step could be carried out, 1 when the
// connection or a send failed (a line says which), 2 usage. Every wait is bounded.
#include "platform/win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned short kPort = 9527;
constexpr size_t kAnnouncementRecordSize = 56;
constexpr size_t kAnnouncementBusIdOffset = 12;
constexpr size_t kDevicePathSize = 256;
constexpr size_t kBusIdSize = 32;

void put_u16(std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v & 0xff));
}

void put_u32(std::string* out, uint32_t v) {
    put_u16(out, static_cast<uint16_t>(v >> 16));
    put_u16(out, static_cast<uint16_t>(v & 0xffff));
}

// `text` in a zero-filled field of `size` bytes (cut when longer).
void put_field(std::string* out, const std::string& text, size_t size) {
    std::string field(size, '\0');
    field.replace(0, text.size() < size ? text.size() : size, text.substr(0, size));
    *out += field;
}

std::string header(uint16_t code) {
    std::string out;
    put_u16(&out, 0x0111);
    put_u16(&out, code);
    put_u32(&out, 0);
    return out;
}

std::string announcement_record(const std::string& bus_id) {
    std::string record(kAnnouncementBusIdOffset, '\0');
    put_field(&record, bus_id, kBusIdSize);
    record.resize(kAnnouncementRecordSize, '\0');
    return record;
}

std::string announcement(const std::string& bus_id) {
    std::string out = header(0x000A);
    put_u32(&out, 1);
    return out + announcement_record(bus_id);
}

// The 312-byte device record, in network order.
std::string device_record(const std::string& bus_id) {
    std::string out;
    put_field(&out, "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + bus_id, kDevicePathSize);
    put_field(&out, bus_id, kBusIdSize);
    put_u32(&out, 1);       // bus number
    put_u32(&out, 2);       // device number
    put_u32(&out, 3);       // speed
    put_u16(&out, 0x1234);  // vendor
    put_u16(&out, 0x5678);  // product
    put_u16(&out, 0x0100);  // release
    out += std::string("\x00\x00\x00\x00\x01\x01", 6);  // class, subclass, protocol, configuration, 1, 1
    return out;
}

std::string device_list_reply(const std::string& bus_id) {
    std::string out = header(0x0005);
    put_u32(&out, 1);
    return out + device_record(bus_id) + std::string("\xff\x00\x00\x00", 4);
}

std::string import_reply(const std::string& bus_id) { return header(0x0003) + device_record(bus_id); }

bool parse_hex(const std::string& text, std::string* out) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0' || pair.find_first_of("+- ") != std::string::npos) return false;
        out->push_back(static_cast<char>(v));
    }
    return true;
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool parse_number(const std::string& text, unsigned long* value) {
    char* end = nullptr;
    *value = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0';
}

// One step, taken apart: "name:first:second".
struct Step {
    std::string name;
    std::string first;
    std::string second;
    int fields = 1;
};

Step split(const std::string& text) {
    Step step;
    size_t colon = text.find(':');
    step.name = text.substr(0, colon);
    if (colon == std::string::npos) return step;
    std::string rest = text.substr(colon + 1);
    step.fields = 2;
    if (step.name == "recv") {
        size_t second = rest.find(':');
        if (second != std::string::npos) {
            step.second = rest.substr(second + 1);
            rest = rest.substr(0, second);
            step.fields = 3;
        }
    }
    step.first = rest;
    return step;
}

// Reads under a deadline. `count` 0 reads until `ms` pass with nothing arriving (the wait
// starts again after each arrival); otherwise until `count` bytes, with `ms` for all of them.
void read_step(SOCKET s, const std::string& what, size_t count, unsigned long ms) {
    std::string got;
    std::string end = "quiet";
    const ULONGLONG start = GetTickCount64();
    ULONGLONG deadline = start + ms;
    char buffer[4096];
    for (;;) {
        if (count != 0 && got.size() >= count) {
            end = "count";
            break;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;
        const ULONGLONG left = deadline - now;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval tv;
        tv.tv_sec = static_cast<long>(left / 1000);
        tv.tv_usec = static_cast<long>((left % 1000) * 1000);
        int ready = select(0, &readable, nullptr, nullptr, &tv);
        if (ready == SOCKET_ERROR) {
            end = "error:" + std::to_string(WSAGetLastError());
            break;
        }
        if (ready == 0) continue;  // the deadline is looked at again
        size_t want = count != 0 ? count - got.size() : sizeof buffer;
        if (want > sizeof buffer) want = sizeof buffer;
        int n = recv(s, buffer, static_cast<int>(want), 0);
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
            if (count == 0) deadline = GetTickCount64() + ms;
            continue;
        }
        if (n == 0) {
            end = "eof";
        } else {
            int error = WSAGetLastError();
            end = error == WSAECONNRESET || error == WSAECONNABORTED ? "reset" : "error:" + std::to_string(error);
        }
        break;
    }
    std::printf("%s bytes=%s end=%s after=%lums\n", what.c_str(), to_hex(got).c_str(), end.c_str(),
                static_cast<unsigned long>(GetTickCount64() - start));
    std::fflush(stdout);
}

bool send_step(SOCKET s, const std::string& what, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int n = send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n <= 0) {
            std::printf("%s send failed after %lu bytes: error %d\n", what.c_str(), static_cast<unsigned long>(done),
                        WSAGetLastError());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The service reports RUNNING just before it listens: a refused connection is
// tried again, every 100 ms for 5 s at most.
SOCKET connect_service() {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ULONGLONG deadline = GetTickCount64() + 5000;
    for (;;) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) return s;
        if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return s;
        const int error = WSAGetLastError();
        closesocket(s);
        if (error != WSAECONNREFUSED || GetTickCount64() >= deadline) {
            WSASetLastError(error);
            return INVALID_SOCKET;
        }
        Sleep(100);
    }
}

void close_gracefully(SOCKET s) {
    shutdown(s, SD_SEND);
    closesocket(s);
}

int usage() {
    std::fputs("Use: usbip_probe STEP... (announce:BUSID record:BUSID list:BUSID import:BUSID hex:BYTES recv:COUNT:MS idle:MS"
               " close)\n",
               stdout);
    return 2;
}

// Every step well formed, before anything goes on the connection.
bool valid(const Step& step) {
    unsigned long n = 0;
    std::string ignored;
    if (step.name == "announce" || step.name == "record" || step.name == "list" || step.name == "import") return step.fields == 2;
    if (step.name == "hex") return step.fields == 2 && parse_hex(step.first, &ignored);
    if (step.name == "recv")
        return step.fields == 3 && parse_number(step.first, &n) && n > 0 && parse_number(step.second, &n);
    if (step.name == "idle") return step.fields == 2 && parse_number(step.first, &n) && n > 0;
    return step.name == "close" && step.fields == 1;
}

int run(int argc, char** argv) {
    SOCKET s = connect_service();
    if (s == INVALID_SOCKET) {
        std::printf("connect to 127.0.0.1:%u failed: error %d\n", kPort, WSAGetLastError());
        return 1;
    }
    int result = 0;
    for (int i = 1; i < argc && result == 0; ++i) {
        const Step step = split(argv[i]);
        unsigned long count = 0;
        unsigned long ms = 0;
        if (step.name == "close") {
            if (s != INVALID_SOCKET) close_gracefully(s);
            s = INVALID_SOCKET;
            continue;
        }
        if (s == INVALID_SOCKET) {
            std::printf("%s: the connection is closed\n", argv[i]);
            result = 1;
        } else if (step.name == "announce") {
            result = send_step(s, argv[i], announcement(step.first)) ? 0 : 1;
        } else if (step.name == "record") {
            result = send_step(s, argv[i], announcement_record(step.first)) ? 0 : 1;
        } else if (step.name == "list") {
            result = send_step(s, argv[i], device_list_reply(step.first)) ? 0 : 1;
        } else if (step.name == "import") {
            result = send_step(s, argv[i], import_reply(step.first)) ? 0 : 1;
        } else if (step.name == "hex") {
            std::string bytes;
            parse_hex(step.first, &bytes);
            result = send_step(s, argv[i], bytes) ? 0 : 1;
        } else if (step.name == "recv") {
            parse_number(step.first, &count);
            parse_number(step.second, &ms);
            read_step(s, argv[i], count, ms);
        } else {
            parse_number(step.first, &ms);
            read_step(s, argv[i], 0, ms);
        }
    }
    if (s != INVALID_SOCKET) close_gracefully(s);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) return usage();
    for (int i = 1; i < argc; ++i)
        if (!valid(split(argv[i]))) return usage();
    WSADATA wsa_data;
    if (WSAStartup(MAKEWORD(2, 2), &wsa_data) != 0) {
        std::printf("WSAStartup failed\n");
        return 1;
    }
    int result = run(argc, argv);
    std::fflush(stdout);
    WSACleanup();
    return result;
}
