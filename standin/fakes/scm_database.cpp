// The Service Control Manager's database: entries created, queried and
// deleted through SC_HANDLEs, with the refusals Windows gives.
#include "standin/win32/kernel_objects.h"
#include "standin/fakes/standin_control.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

namespace standin {
namespace {

// One open SC_HANDLE: the value handed out is the address of this record. manager separates
// manager handles from service handles, and access keeps the rights asked for at opening, which
// later calls check their own right against.
struct ScHandle {
    bool manager;
    std::string service;  // empty for a manager handle
    DWORD access;
};

// Guards the database, the handle table and both rights masks. Each Win32 entry point below takes
// it only after its enter() check, so a call hook runs outside it.
std::mutex g_db_lock;
// The rights of the account that makes the calls (every right by default).
DWORD g_manager_rights = 0xFFFFFFFF;
// Rights a service handle may be opened with. scm_database_clear sets both masks back to every
// bit.
DWORD g_service_rights = 0xFFFFFFFF;
// True when asked holds no bit outside granted. For example, asked 0x0005 against granted 0x0004
// leaves 0x0001, so it fails; asking 0 always passes.
bool within(DWORD asked, DWORD granted) { return (asked & ~granted) == 0; }
// Service names are matched without regard to case, as the service control
// manager matches them.
struct NameOrder {
    // Compares byte by byte after tolower, so "Svc" and "SVC" are the same key. The cast to
    // unsigned char keeps bytes above 0x7F out of tolower's undefined negative range.
    bool operator()(const std::string& a, const std::string& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
        });
    }
};

// Allocated once and never freed, so the map stays usable however late in static destruction a
// caller reaches it. A key keeps the spelling of the name that first inserted it.
std::map<std::string, ServiceEntry, NameOrder>& database() {
    static auto* d = new std::map<std::string, ServiceEntry, NameOrder>;
    return *d;
}
// Owns every open handle record, keyed by its own address. A handle value is checked by finding it
// in the map, not by dereferencing an unknown pointer; size() is what scm_open_handles reports.
std::map<ScHandle*, std::unique_ptr<ScHandle>>& handles() {
    static auto* h = new std::map<ScHandle*, std::unique_ptr<ScHandle>>;
    return *h;
}

// The record is moved into the table before its address leaves as the SC_HANDLE. The table keeps
// it alive until CloseServiceHandle or scm_database_clear erases it.
SC_HANDLE open_handle(bool manager, const std::string& service, DWORD access) {
    auto h = std::make_unique<ScHandle>(ScHandle{manager, service, access});
    ScHandle* raw = h.get();
    handles()[raw] = std::move(h);
    return reinterpret_cast<SC_HANDLE>(raw);
}

// Null for a value not in the table, and also for a handle of the other kind. So a service handle
// passed where a manager handle is wanted gets ERROR_INVALID_HANDLE.
ScHandle* lookup(SC_HANDLE handle, bool manager) {
    auto it = handles().find(reinterpret_cast<ScHandle*>(handle));
    if (it == handles().end() || it->second->manager != manager) return nullptr;
    return it->second.get();
}

// A service marked for deletion goes once its last handle is closed.
void drop_deleted(const std::string& name) {
    // Nothing happens for a name that is not in the database or not marked.
    auto entry = database().find(name);
    if (entry == database().end() || !entry->second.marked_for_delete) return;
    for (auto& h : handles())
        if (!h.second->manager && h.second->service == name) return;
    // Reached only when no service handle still names the entry; manager handles never keep it.
    database().erase(entry);
}

}  // namespace

// Also drops every open handle, so SC_HANDLEs from before the call are unknown afterwards and fail
// with ERROR_INVALID_HANDLE.
void scm_database_clear() {
    std::lock_guard<std::mutex> guard(g_db_lock);
    database().clear();
    handles().clear();
    g_manager_rights = 0xFFFFFFFF;
    g_service_rights = 0xFFFFFFFF;
}

void scm_grant_access(DWORD manager_rights, DWORD service_rights) {
    std::lock_guard<std::mutex> guard(g_db_lock);
    g_manager_rights = manager_rights;
    g_service_rights = service_rights;
}

// Copies the entry out under the lock; entry is left unchanged when the name is absent.
bool scm_database_find(const std::string& name, ServiceEntry* entry) {
    std::lock_guard<std::mutex> guard(g_db_lock);
    auto it = database().find(name);
    if (it == database().end()) return false;
    *entry = it->second;
    return true;
}

// Inserts the entry or replaces it whole, marked_for_delete included. A name differing only in
// case replaces the same entry.
void scm_database_put(const std::string& name, const ServiceEntry& entry) {
    std::lock_guard<std::mutex> guard(g_db_lock);
    database()[name] = entry;
}

// An unknown name is ignored. QueryServiceStatusEx reports process_id only while current_state is
// not SERVICE_STOPPED.
void scm_database_note_status(const std::string& name, DWORD state, DWORD process_id) {
    std::lock_guard<std::mutex> guard(g_db_lock);
    auto it = database().find(name);
    if (it == database().end()) return;
    it->second.current_state = state;
    it->second.process_id = process_id;
}

// Counts manager and service handles alike.
unsigned scm_open_handles() {
    std::lock_guard<std::mutex> guard(g_db_lock);
    return (unsigned)handles().size();
}

}  // namespace standin

using namespace standin;

SC_HANDLE OpenSCManagerA(LPCSTR, LPCSTR, DWORD access) {
    DWORD error;
    // enter() runs before the lock is taken. When it reports an error, the call fails with that
    // error and changes nothing.
    if (enter("OpenSCManagerA", &error)) {
        set_error(error);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_db_lock);
    if (!within(access, g_manager_rights)) {
        set_error(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return open_handle(true, std::string(), access);
}

// Checks in order: a manager handle, then its SC_MANAGER_CREATE_SERVICE right together with the
// service rights asked for, then the name. The first failure sets the error. Load order,
// dependency and account arguments are ignored.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access, DWORD type,
                         DWORD start_type, DWORD error_control, LPCSTR path, LPCSTR, LPDWORD, LPCSTR, LPCSTR,
                         LPCSTR) {
    DWORD error;
    if (enter("CreateServiceA", &error)) {
        set_error(error);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_db_lock);
    ScHandle* m = lookup(manager, true);
    if (m == nullptr) {
        set_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!(m->access & SC_MANAGER_CREATE_SERVICE) || !within(access, g_service_rights)) {
        set_error(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto existing = database().find(name);
    if (existing != database().end()) {
        // A name still marked for deletion is refused until its last handle closes and
        // drop_deleted removes it.
        set_error(existing->second.marked_for_delete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    // From ServiceEntry's defaults, the new entry starts SERVICE_STOPPED with process id 0 and no
    // description or failure actions.
    ServiceEntry entry;
    entry.display_name = display_name ? display_name : "";
    entry.service_type = type;
    entry.start_type = start_type;
    entry.error_control = error_control;
    entry.binary_path = path ? path : "";
    database()[name] = entry;
    // The caller gets a service handle with the rights it asked for; it counts as open until
    // CloseServiceHandle.
    return open_handle(false, name, access);
}

BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD level, LPVOID info) {
    DWORD error;
    if (enter("ChangeServiceConfig2A", &error)) {
        set_error(error);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_db_lock);
    ScHandle* s = lookup(service, false);
    if (s == nullptr) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(s->access & SERVICE_CHANGE_CONFIG)) {
        set_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (info == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ServiceEntry& entry = database()[s->service];
    // A null lpDescription clears the description rather than failing.
    if (level == SERVICE_CONFIG_DESCRIPTION) {
        const char* text = static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription;
        entry.description = text ? text : "";
        return TRUE;
    }
    if (level != SERVICE_CONFIG_FAILURE_ACTIONS) {
        set_error(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    // No actions named: the reset period and the actions stay as they are. A restart
    // action needs the right to start the service as well.
    const auto* failure = static_cast<SERVICE_FAILURE_ACTIONSA*>(info);
    if (failure->lpsaActions == nullptr) return TRUE;
    // Every action is checked before anything is stored, so a refused call leaves the entry as it
    // was.
    for (DWORD i = 0; i < failure->cActions; ++i) {
        if (failure->lpsaActions[i].Type == SC_ACTION_RESTART && !(s->access & SERVICE_START)) {
            set_error(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // With cActions 0 and a non-null array, the reset period becomes 0 and the action list becomes
    // empty. With 2 actions and dwResetPeriod 86400, both are stored as given.
    entry.failure_reset_period = failure->cActions == 0 ? 0 : failure->dwResetPeriod;
    entry.failure_actions.assign(failure->lpsaActions, failure->lpsaActions + failure->cActions);
    return TRUE;
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
    DWORD error;
    if (enter("OpenServiceA", &error)) {
        set_error(error);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_db_lock);
    // Only the handle's kind is checked here; unlike CreateServiceA, the manager handle's own
    // rights are not.
    if (lookup(manager, true) == nullptr) {
        set_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A name marked for deletion can still be opened. Existence is checked before rights, so an
    // unknown name reports ERROR_SERVICE_DOES_NOT_EXIST even when the rights would also be
    // refused.
    if (database().find(name) == database().end()) {
        set_error(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!within(access, g_service_rights)) {
        set_error(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return open_handle(false, name, access);
}

// Fills only the service type and current state; every other field of the SERVICE_STATUS is zero.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    DWORD error;
    if (enter("QueryServiceStatus", &error)) {
        set_error(error);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_db_lock);
    ScHandle* s = lookup(service, false);
    if (s == nullptr) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(s->access & SERVICE_QUERY_STATUS)) {
        set_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const ServiceEntry& entry = database()[s->service];
    SERVICE_STATUS result = {};
    result.dwServiceType = entry.service_type;
    result.dwCurrentState = entry.current_state;
    *status = result;
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD size, LPDWORD needed) {
    DWORD error;
    if (enter("QueryServiceStatusEx", &error)) {
        set_error(error);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_db_lock);
    ScHandle* s = lookup(service, false);
    if (s == nullptr) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(s->access & SERVICE_QUERY_STATUS)) {
        set_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (level != SC_STATUS_PROCESS_INFO) {
        set_error(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (needed == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS)) {
        set_error(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const ServiceEntry& entry = database()[s->service];
    SERVICE_STATUS_PROCESS result = {};
    result.dwServiceType = entry.service_type;
    result.dwCurrentState = entry.current_state;
    // A stopped service reports process id 0 whatever process_id holds, for example after a note
    // of SERVICE_STOPPED with id 1234.
    result.dwProcessId = entry.current_state == SERVICE_STOPPED ? 0 : entry.process_id;
    std::memcpy(buffer, &result, sizeof result);
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
    DWORD error;
    if (enter("DeleteService", &error)) {
        set_error(error);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_db_lock);
    ScHandle* s = lookup(service, false);
    if (s == nullptr) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(s->access & DELETE)) {
        set_error(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    ServiceEntry& entry = database()[s->service];
    // A second DeleteService on the same service, through any of its handles, fails here.
    if (entry.marked_for_delete) {
        set_error(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    // Only marks the entry. It can still be queried and opened until CloseServiceHandle closes its
    // last service handle.
    entry.marked_for_delete = true;
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    DWORD error;
    if (enter("CloseServiceHandle", &error)) {
        set_error(error);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(g_db_lock);
    auto it = handles().find(reinterpret_cast<ScHandle*>(handle));
    if (it == handles().end()) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Name and kind are copied out first, because erasing the table entry destroys the record they
    // live in.
    std::string service = it->second->service;
    bool manager = it->second->manager;
    handles().erase(it);
    // drop_deleted runs after the erase, so the handle being closed no longer counts as keeping
    // the service.
    if (!manager) drop_deleted(service);
    return TRUE;
}
