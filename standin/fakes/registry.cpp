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

// The object an HKEY points to. It holds only the path, so it still names its key after that key
// is deleted.
struct standin_hkey {
    std::string path;
};

namespace standin {
namespace {

// Orders strings byte by byte through tolower, so "SOFTWARE\\X" and "software\\x" name the same
// key or value. The cast to unsigned char keeps negative chars away from tolower.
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

// One armed RegNotifyChangeKeyValue: the event fires once, then the watch is gone.
struct Watch {
    // The HKEY the watch was armed on, so RegCloseKey of that handle ends it. Its path is copied
    // at arming time.
    standin_hkey* handle;
    std::string path;
    bool subtree;
    DWORD filter;
    std::shared_ptr<KernelObject> event;
};

// `keys` is a flat map from a full path to that key's values; subkeys exist only as longer paths
// sharing a prefix. `open` owns every live handle. `access` records each REGSAM asked for,
// including by opens that then fail. `watches` holds the armed notifications.
struct Registry {
    std::mutex lock;
    std::map<std::string, Key, NoCase> keys;
    std::map<standin_hkey*, std::unique_ptr<standin_hkey>> open;
    std::vector<REGSAM> access;
    std::vector<Watch> watches;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Two paths are equal when neither orders before the other under NoCase.
bool same_path(const std::string& a, const std::string& b) { return !NoCase()(a, b) && !NoCase()(b, a); }

// Whether `path` is `ancestor` or lies below it.
bool within(const std::string& path, const std::string& ancestor) {
    if (path.size() < ancestor.size()) return false;
    if (!same_path(path.substr(0, ancestor.size()), ancestor)) return false;
    // The match must end at a path boundary. For example, "A\\B\\C" lies within "a\\b" because the
    // next character is a backslash, but "A\\BC" does not lie within "A\\B".
    return path.size() == ancestor.size() || path[ancestor.size()] == '\\';
}

std::string parent_of(const std::string& path) {
    // parent_of("A\\B") is "A". A top-level path has no backslash and gives an empty string, which
    // callers treat as having no parent to notify.
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Takes out the watches a change of kind `filter` in the key `path` fires: on
// the key itself, or on an ancestor that watches its subtree. The caller
// signals them once it has let go of the registry's lock.
std::vector<std::shared_ptr<KernelObject>> fired_locked(Registry& r, const std::string& path, DWORD filter) {
    std::vector<std::shared_ptr<KernelObject>> fired;
    for (auto it = r.watches.begin(); it != r.watches.end();) {
        // The filter bits must overlap. For example, a subtree LAST_SET watch on "A" fires for a
        // value set in "A\\B", while a NAME-only watch there does not.
        const bool applies = (it->filter & filter) != 0 &&
                             (same_path(it->path, path) || (it->subtree && within(path, it->path)));
        if (applies) {
            fired.push_back(it->event);
            // Watches are one-shot: once fired, the watch is gone and the service must re-arm it.
            it = r.watches.erase(it);
        } else {
            ++it;
        }
    }
    return fired;
}

// A key that disappears ends the watches on it and below it, whatever they wait for.
void take_watches_within_locked(Registry& r, const std::string& path,
                                std::vector<std::shared_ptr<KernelObject>>* fired) {
    for (auto it = r.watches.begin(); it != r.watches.end();) {
        // The filter is ignored here; every watch at the key or below it goes.
        if (within(it->path, path)) {
            fired->push_back(it->event);
            it = r.watches.erase(it);
        } else {
            ++it;
        }
    }
}

void signal_all(const std::vector<std::shared_ptr<KernelObject>>& events) {
    for (const auto& event : events) signal_event_object(event);
}

}  // namespace

// Open handles are kept, so handles to cleared keys then behave as if their keys were deleted.
void registry_clear() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.keys.clear();
    r.access.clear();
    r.watches.clear();
}

namespace {

// Creates the key and each missing ancestor, as RegCreateKeyEx does; each
// creation is a change of name in its parent.
void create_key_locked(Registry& r, const std::string& key_path, std::vector<std::shared_ptr<KernelObject>>* fired) {
    // The recursion stops at an existing key or an empty path. For example, creating "A\\B\\C"
    // from nothing creates "A", then "A\\B" (firing NAME on "A"), then "A\\B\\C" (firing NAME on
    // "A\\B").
    if (key_path.empty() || r.keys.find(key_path) != r.keys.end()) return;
    const std::string parent = parent_of(key_path);
    create_key_locked(r, parent, fired);
    // operator[] inserts the key with no values.
    r.keys[key_path];
    if (!parent.empty()) {
        auto more = fired_locked(r, parent, REG_NOTIFY_CHANGE_NAME);
        fired->insert(fired->end(), more.begin(), more.end());
    }
}

}  // namespace

void registry_create_key(const std::string& key_path) {
    Registry& r = registry();
    std::vector<std::shared_ptr<KernelObject>> fired;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        create_key_locked(r, key_path, &fired);
    }
    signal_all(fired);
}

void registry_delete_key(const std::string& key_path) {
    Registry& r = registry();
    std::vector<std::shared_ptr<KernelObject>> fired;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // Only this exact path is removed; subkeys stay. RegDeleteTreeA deletes them one by one. A
        // missing key fires nothing.
        if (r.keys.erase(key_path) == 0) return;
        take_watches_within_locked(r, key_path, &fired);
        const std::string parent = parent_of(key_path);
        if (!parent.empty()) {
            auto more = fired_locked(r, parent, REG_NOTIFY_CHANGE_NAME);
            fired.insert(fired.end(), more.begin(), more.end());
        }
    }
    signal_all(fired);
}

void registry_set_value(const std::string& key_path, const std::string& name, DWORD type, const std::string& data) {
    Registry& r = registry();
    std::vector<std::shared_ptr<KernelObject>> fired;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // A missing key and its ancestors are created first, firing NAME watches. The value change
        // then fires LAST_SET on the key itself and on ancestors that watch their subtree.
        create_key_locked(r, key_path, &fired);
        r.keys[key_path][name] = Value{type, data};
        auto more = fired_locked(r, key_path, REG_NOTIFY_CHANGE_LAST_SET);
        fired.insert(fired.end(), more.begin(), more.end());
    }
    signal_all(fired);
}

// Never creates a key: if the key is missing, the value is dropped silently. No watch fires, which
// lets a test change a value behind a watcher's back.
void registry_set_value_unnotified(const std::string& key_path, const std::string& name, DWORD type,
                                   const std::string& data) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto key = r.keys.find(key_path);
    if (key != r.keys.end()) key->second[name] = Value{type, data};
}

void registry_delete_value(const std::string& key_path, const std::string& name) {
    Registry& r = registry();
    std::vector<std::shared_ptr<KernelObject>> fired;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        auto key = r.keys.find(key_path);
        // Nothing fires when either the key or the value is missing.
        if (key == r.keys.end() || key->second.erase(name) == 0) return;
        fired = fired_locked(r, key_path, REG_NOTIFY_CHANGE_LAST_SET);
    }
    signal_all(fired);
}

unsigned registry_armed_notifications() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return static_cast<unsigned>(r.watches.size());
}

// Each string is followed by a NUL, and one more NUL ends the list. For example, {"a","bc"} gives
// the 5 bytes "a\0bc\0\0", and an empty list gives a single NUL.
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

// The outputs are written only when the value is found.
bool registry_get_value(const std::string& key_path, const std::string& name, DWORD* type, std::string* data) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto key = r.keys.find(key_path);
    if (key == r.keys.end()) return false;
    auto value = key->second.find(name);
    if (value == key->second.end()) return false;
    *type = value->second.type;
    *data = value->second.data;
    return true;
}

bool registry_key_exists(const std::string& key_path) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.keys.find(key_path) != r.keys.end();
}

}  // namespace standin

using standin::registry;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result) {
    (void)options;
    DWORD injected;
    if (standin::enter("RegOpenKeyExA", &injected)) return static_cast<LSTATUS>(injected);
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // The access is recorded before validation, so a failed open still shows what it asked for.
    // Only injected failures go unrecorded.
    r.access.push_back(desired);
    // Only HKEY_LOCAL_MACHINE is accepted as the parent, and sub_key must be the full path as
    // stored. Opening relative to an already opened key is rejected.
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
    // HKEY and standin_hkey* are the same pointer type, so the handle is looked up directly.
    auto open = r.open.find(key);
    if (open == r.open.end()) return ERROR_INVALID_HANDLE;
    auto found_key = r.keys.find(open->second->path);
    if (found_key == r.keys.end()) return ERROR_FILE_NOT_FOUND;  // deleted while open
    // A null value name reads the default value, which is stored under the empty name.
    auto value = found_key->second.find(value_name == nullptr ? "" : value_name);
    if (value == found_key->second.end()) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = value->second.type;
    const DWORD size = static_cast<DWORD>(value->second.data.size());
    // With no data_size, only the type is returned. With a null data pointer, the call only
    // reports the size.
    if (data_size == nullptr) return ERROR_SUCCESS;
    const DWORD room = *data_size;
    *data_size = size;
    if (data == nullptr) return ERROR_SUCCESS;
    // *data_size already holds the needed size when this fails. For example, a 4-byte value with
    // room 2 returns ERROR_MORE_DATA, sets *data_size to 4 and copies nothing.
    if (room < size) return ERROR_MORE_DATA;
    std::memcpy(data, value->second.data.data(), size);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    DWORD injected;
    if (standin::enter("RegCloseKey", &injected)) return static_cast<LSTATUS>(injected);
    auto& r = registry();
    std::vector<std::shared_ptr<standin::KernelObject>> fired;
    LSTATUS result;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // The watch sweep runs even when the handle was unknown, but only watches armed on this
        // exact handle are taken.
        result = r.open.erase(key) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
        // A closed key ends its watches with a signal.
        for (auto it = r.watches.begin(); it != r.watches.end();) {
            if (it->handle == key) {
                fired.push_back(it->event);
                it = r.watches.erase(it);
            } else {
                ++it;
            }
        }
    }
    standin::signal_all(fired);
    return result;
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watch_subtree, DWORD notify_filter, HANDLE event, BOOL asynchronous) {
    DWORD injected;
    if (standin::enter("RegNotifyChangeKeyValue", &injected)) return static_cast<LSTATUS>(injected);
    constexpr DWORD kFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                               REG_NOTIFY_CHANGE_SECURITY;
    // Only asynchronous watches are supported. They need an event and a non-zero filter made of
    // the four known bits.
    if (!asynchronous || event == nullptr || (notify_filter & ~kFilters) != 0 || notify_filter == 0)
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<standin::KernelObject> object = standin::find_handle(event);
    // The event HANDLE must resolve to a waitable kernel object.
    if (!object || !object->waitable()) return ERROR_INVALID_HANDLE;
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto open = r.open.find(key);
    if (open == r.open.end()) return ERROR_INVALID_HANDLE;
    // A handle that outlived its key cannot be watched.
    if (r.keys.find(open->second->path) == r.keys.end()) return ERROR_KEY_DELETED;
    r.watches.push_back(standin::Watch{key, open->second->path, watch_subtree != FALSE, notify_filter, object});
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR class_name, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition) {
    (void)class_name;
    (void)options;
    (void)security;
    DWORD injected;
    if (standin::enter("RegCreateKeyExA", &injected)) return static_cast<LSTATUS>(injected);
    if (key != HKEY_LOCAL_MACHINE || sub_key == nullptr || *sub_key == '\0' || reserved != 0 || result == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The existence check and the creation take the lock separately; disposition reflects this
    // earlier check.
    const bool existed = standin::registry_key_exists(sub_key);
    // Creation fires NAME watches on the new key's ancestors, and their events are signalled
    // before the handle is made.
    standin::registry_create_key(sub_key);
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Access is recorded only after validation here, unlike RegOpenKeyExA.
    r.access.push_back(desired);
    auto handle = std::make_unique<standin_hkey>(standin_hkey{sub_key});
    *result = handle.get();
    r.open[handle.get()] = std::move(handle);
    if (disposition != nullptr) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data, DWORD data_size) {
    DWORD injected;
    if (standin::enter("RegSetValueExA", &injected)) return static_cast<LSTATUS>(injected);
    if (reserved != 0 || (data == nullptr && data_size != 0)) return ERROR_INVALID_PARAMETER;
    std::string path;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto open = r.open.find(key);
        if (open == r.open.end()) return ERROR_INVALID_HANDLE;
        if (r.keys.find(open->second->path) == r.keys.end()) return ERROR_KEY_DELETED;
        // The path is copied out and the lock released, because registry_set_value takes the same
        // non-recursive mutex itself.
        path = open->second->path;
    }
    standin::registry_set_value(path, value_name == nullptr ? "" : value_name, type,
                                std::string(reinterpret_cast<const char*>(data), data_size));
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteTreeA(HKEY key, LPCSTR sub_key) {
    DWORD injected;
    if (standin::enter("RegDeleteTreeA", &injected)) return static_cast<LSTATUS>(injected);
    if (key != HKEY_LOCAL_MACHINE || sub_key == nullptr || *sub_key == '\0') return ERROR_INVALID_PARAMETER;
    if (!standin::registry_key_exists(sub_key)) return ERROR_FILE_NOT_FOUND;
    std::vector<std::string> doomed;
    {
        auto& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // Collects the key and every key beneath it.
        for (const auto& k : r.keys)
            if (standin::within(k.first, sub_key)) doomed.push_back(k.first);
    }
    // The deepest first, as each key goes with its values.
    std::sort(doomed.begin(), doomed.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // Each deletion locks and signals on its own, so parents' NAME watches fire once per removed
    // child.
    for (const std::string& path : doomed) standin::registry_delete_key(path);
    return ERROR_SUCCESS;
}
