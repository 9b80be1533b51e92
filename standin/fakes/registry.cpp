// The registry the service reads its administrator's policy from: keys under
// HKEY_LOCAL_MACHINE with typed values, opened and queried as Windows does.
#include "standin/win32/kernel_objects.h"
#include "standin/fakes/standin_control.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

struct standin_hkey {
    std::string path;
};

namespace standin {
namespace {

struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    }
};

struct Value {
    DWORD type;
    std::string data;
};
using Key = std::map<std::string, Value, NoCase>;

struct Registry {
    std::mutex lock;
    std::map<std::string, Key, NoCase> keys;
    std::map<standin_hkey*, std::unique_ptr<standin_hkey>> open;
    std::vector<REGSAM> access;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

void registry_clear() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.keys.clear();
    r.access.clear();
}

void registry_create_key(const std::string& key_path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.keys[key_path];
}

void registry_delete_key(const std::string& key_path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.keys.erase(key_path);
}

void registry_set_value(const std::string& key_path, const std::string& name, DWORD type, const std::string& data) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.keys[key_path][name] = Value{type, data};
}

void registry_delete_value(const std::string& key_path, const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto key = r.keys.find(key_path);
    if (key != r.keys.end()) key->second.erase(name);
}

std::string multi_sz(const std::vector<std::string>& strings) {
    std::string bytes;
    for (const std::string& s : strings) {
        bytes += s;
        bytes += '\0';
    }
    bytes += '\0';
    return bytes;
}

unsigned registry_open_keys() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return static_cast<unsigned>(r.open.size());
}

std::vector<REGSAM> registry_open_access() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.access;
}

}  // namespace standin

using standin::registry;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result) {
    (void)options;
    DWORD injected;
    if (standin::enter("RegOpenKeyExA", &injected)) return static_cast<LSTATUS>(injected);
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.access.push_back(desired);
    if (key != HKEY_LOCAL_MACHINE || sub_key == nullptr || result == nullptr) return ERROR_INVALID_PARAMETER;
    if (r.keys.find(sub_key) == r.keys.end()) return ERROR_FILE_NOT_FOUND;
    auto handle = std::make_unique<standin_hkey>(standin_hkey{sub_key});
    *result = handle.get();
    r.open[handle.get()] = std::move(handle);
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size) {
    DWORD injected;
    if (standin::enter("RegQueryValueExA", &injected)) return static_cast<LSTATUS>(injected);
    if (reserved != nullptr || (data != nullptr && data_size == nullptr)) return ERROR_INVALID_PARAMETER;
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto open = r.open.find(key);
    if (open == r.open.end()) return ERROR_INVALID_HANDLE;
    auto found_key = r.keys.find(open->second->path);
    if (found_key == r.keys.end()) return ERROR_FILE_NOT_FOUND;  // deleted while open
    auto value = found_key->second.find(value_name == nullptr ? "" : value_name);
    if (value == found_key->second.end()) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = value->second.type;
    const DWORD size = static_cast<DWORD>(value->second.data.size());
    if (data_size == nullptr) return ERROR_SUCCESS;
    const DWORD room = *data_size;
    *data_size = size;
    if (data == nullptr) return ERROR_SUCCESS;
    if (room < size) return ERROR_MORE_DATA;
    std::memcpy(data, value->second.data.data(), size);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    DWORD injected;
    if (standin::enter("RegCloseKey", &injected)) return static_cast<LSTATUS>(injected);
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.open.erase(key) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
