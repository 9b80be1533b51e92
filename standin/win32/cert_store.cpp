// Certificate stores, contexts and chains (crypt32) over OpenSSL: the local
// machine's Personal store that a test fills, the in-memory stores of what a
// TLS peer sent, and the chain built from a certificate.
#include "standin/fakes/controls_state.h"
#include "standin/fakes/standin_control.h"
#include "standin/win32/cert_objects.h"
#include "standin/win32/kernel_objects.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace standin {
namespace {

// A certificate with the private key it came with; the key stays null for every peer certificate
// and for certificates added to the root or ca stores.
struct Entry {
    ossl::CertificatePtr certificate;
    ossl::PrivateKeyPtr key;
};

// A store: the certificates it held when it was opened (the machine store) or
// made (a peer's). Alive while a handle or a context of it is.
struct Store {
    // A copy of the entries taken when the store is opened or made, so certificates added to the
    // machine lists later do not show up in a store that is already open.
    std::vector<Entry> entries;
    // Counts the CertOpenStore handle plus each live context pointing into this store, and
    // release_store frees the Store at zero. A peer or chain store starts at zero and is held only
    // by its contexts.
    unsigned references = 0;
};

// One context: the CERT_CONTEXT and CERT_INFO callers read, over copies of the
// certificate's bytes, alive while a reference is.
struct Context {
    // Its address is the PCCERT_CONTEXT handed out and the key in Objects::contexts, so the
    // Context must stay where make_unique put it.
    CERT_CONTEXT context;
    // pCertInfo points here, and its blobs point into serial, issuer and subject below.
    CERT_INFO info;
    Entry entry;
    Store* store = nullptr;
    // Starts at 1 in new_context. CertDuplicateCertificateContext adds one and release_context
    // removes one.
    unsigned references = 0;
    // Copies that context and info point into, so those pointers stay valid as long as this
    // Context does.
    std::vector<uint8_t> der, serial, issuer, subject;
};

// The storage behind one CERT_CHAIN_CONTEXT: chain points to simple_pointer, which points to
// simple, whose rgpElement is element_pointers.data(), whose entries point into elements. elements
// is sized before any pointer into it is taken.
struct Chain {
    CERT_CHAIN_CONTEXT chain;
    CERT_SIMPLE_CHAIN simple;
    PCERT_SIMPLE_CHAIN simple_pointer;
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> element_pointers;
};

// All of this file's state, guarded by lock. Stores, contexts and chains are keyed by the very
// pointer handed to callers, so a lookup also tells whether a handle is still live.
struct Objects {
    std::mutex lock;
    // The certificates tests add to the local machine stores; CertOpenStore copies one of these
    // lists.
    std::map<std::string, std::vector<Entry>> machine;  // by store: "my", "root", "ca"
    std::map<const void*, std::unique_ptr<Store>> stores;
    std::map<const void*, std::unique_ptr<Context>> contexts;
    std::map<const void*, std::unique_ptr<Chain>> chains;
};

Objects& objects() {
    static Objects* o = new Objects;  // outlives every detached thread
    return *o;
}

// The caller holds the lock for the functions below.
Store* new_store(std::vector<Entry> entries) {
    // Made with no references; the caller either sets the count (CertOpenStore) or makes contexts
    // in the store, each of which adds one.
    auto store = std::make_unique<Store>();
    store->entries = std::move(entries);
    Store* s = store.get();
    objects().stores[s] = std::move(store);
    return s;
}

// Erasing the unique_ptr frees the Store and its entries, so the caller must not touch store after
// the last reference goes.
void release_store(Store* store) {
    if (--store->references == 0) objects().stores.erase(store);
}

// Each call makes a fresh Context, even for a certificate that already has one, so two searches
// that find the same certificate return different pointers. It takes one reference on store, which
// is given back when the context's own count reaches zero.
PCCERT_CONTEXT new_context(const Entry& entry, Store* store) {
    auto c = std::make_unique<Context>();
    const ossl::CertificateFields& f = ossl::fields(*entry.certificate);
    c->entry = entry;
    c->store = store;
    ++store->references;
    c->references = 1;
    // The blobs set below point into these copies, so the copies are filled first.
    c->der = f.der;
    c->serial = f.serial;
    c->issuer = f.issuer;
    c->subject = f.subject;
    std::memset(&c->info, 0, sizeof c->info);
    c->info.dwVersion = 2;
    c->info.SerialNumber = CRYPT_INTEGER_BLOB{(DWORD)c->serial.size(), c->serial.data()};
    c->info.Issuer = CERT_NAME_BLOB{(DWORD)c->issuer.size(), c->issuer.data()};
    c->info.Subject = CERT_NAME_BLOB{(DWORD)c->subject.size(), c->subject.data()};
    // not_before and not_after are 64-bit tick counts split into low and high words, and ticks_of
    // joins them again; for example 0x0000000100000002 gives low 2 and high 1.
    c->info.NotBefore = FILETIME{(DWORD)f.not_before, (DWORD)(f.not_before >> 32)};
    c->info.NotAfter = FILETIME{(DWORD)f.not_after, (DWORD)(f.not_after >> 32)};
    c->context.dwCertEncodingType = X509_ASN_ENCODING;
    c->context.pbCertEncoded = c->der.data();
    c->context.cbCertEncoded = (DWORD)c->der.size();
    c->context.pCertInfo = &c->info;
    // hCertStore is the Store pointer itself, which is also its HCERTSTORE key in Objects::stores.
    c->context.hCertStore = store;
    PCCERT_CONTEXT out = &c->context;
    objects().contexts[out] = std::move(c);
    return out;
}

// Null for a pointer this file did not make or whose last reference is gone, so callers can reject
// stale handles instead of dereferencing them.
Context* find_context(PCCERT_CONTEXT context) {
    auto it = objects().contexts.find(context);
    return it == objects().contexts.end() ? nullptr : it->second.get();
}

// store is read before erasing, because erasing frees the Context; the store reference is given up
// last.
void release_context(Context* c) {
    if (--c->references > 0) return;
    Store* store = c->store;
    objects().contexts.erase(&c->context);
    release_store(store);
}

// For example, high 1 and low 5 give 0x100000005.
ULONGLONG ticks_of(const FILETIME& t) { return ((ULONGLONG)t.dwHighDateTime << 32) | t.dwLowDateTime; }

ULONGLONG now_ticks() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return ticks_of(now);
}

// The issuer of `subject` among `candidates`: one whose signature check
// passes if there is one, else one that only names it (its signature then
// fails), else none.
const Entry* find_issuer(const ossl::Certificate& subject, const std::vector<const Entry*>& candidates,
                         bool* verified) {
    // Holds the first candidate that only names the issuer, as a fallback. With candidates A
    // (names it, signature fails) and B (names it, signature holds), B is returned with verified
    // true. With A alone, A is returned with verified false.
    const Entry* named = nullptr;
    for (const Entry* e : candidates) {
        if (!ossl::names_issuer(subject, *e->certificate)) continue;
        if (ossl::signature_verifies(subject, *e->certificate)) {
            *verified = true;
            return e;
        }
        if (named == nullptr) named = e;
    }
    *verified = false;
    return named;
}

// The most certificates CertGetCertificateChain puts in a path, the leaf included, before it calls
// the chain partial.
constexpr size_t kLongestChain = 16;

// The key of a machine store by its name, either case; empty for none of them.
std::string machine_store_key(const char* name) {
    // A null name, as CertOpenStore may pass, matches no store.
    if (name == nullptr) return std::string();
    for (const char* known : {"my", "root", "ca"})
        if (lstrcmpiA(name, known) == 0) return known;
    return std::string();
}

}  // namespace

bool certificate_of(PCCERT_CONTEXT context, ossl::CertificatePtr* certificate, ossl::PrivateKeyPtr* key) {
    std::lock_guard<std::mutex> guard(objects().lock);
    // Checked under the lock, so a context freed on another thread reads as not live.
    Context* c = find_context(context);
    if (c == nullptr) return false;
    *certificate = c->entry.certificate;
    *key = c->entry.key;
    return true;
}

PCCERT_CONTEXT new_peer_certificate_context(const std::vector<ossl::CertificatePtr>& sent) {
    // Checked before locking; entries[0] below needs at least one certificate.
    if (sent.empty()) return nullptr;
    std::vector<Entry> entries;
    for (const auto& c : sent) entries.push_back(Entry{c, nullptr});
    std::lock_guard<std::mutex> guard(objects().lock);
    // The store starts with no references, and the returned context gives it its first. Freeing
    // that context therefore frees the store and every peer certificate in it.
    Store* store = new_store(entries);
    return new_context(store->entries[0], store);
}

size_t certificate_objects_open() {
    std::lock_guard<std::mutex> guard(objects().lock);
    // Zero once every store handle, context and chain has been released.
    return objects().stores.size() + objects().contexts.size() + objects().chains.size();
}

// Adds only to the Personal store. A key, when given, must parse and match the certificate, or
// nothing is added. Stores opened earlier keep their older copy.
bool add_machine_certificate(const std::string& certificate_pem, const std::string& private_key_pem) {
    Entry entry{ossl::certificate_from_pem(certificate_pem), nullptr};
    if (!entry.certificate) return false;
    if (!private_key_pem.empty()) {
        entry.key = ossl::private_key_from_pem(private_key_pem);
        if (!entry.key || !ossl::key_matches(*entry.certificate, *entry.key)) return false;
    }
    std::lock_guard<std::mutex> guard(objects().lock);
    objects().machine["my"].push_back(entry);
    return true;
}

bool add_machine_store_certificate(const std::string& store, const std::string& certificate_pem) {
    const std::string name = machine_store_key(store.c_str());
    Entry entry{ossl::certificate_from_pem(certificate_pem), nullptr};
    // Only root and ca are accepted here. Personal certificates go through
    // add_machine_certificate, so entries of these two stores never carry a key.
    if (!entry.certificate || (name != "root" && name != "ca")) return false;
    std::lock_guard<std::mutex> guard(objects().lock);
    objects().machine[name].push_back(entry);
    return true;
}

void clear_machine_certificates() {
    std::lock_guard<std::mutex> guard(objects().lock);
    // Stores and contexts already made are untouched, since each Store holds its own copy of the
    // entries.
    objects().machine.clear();
}

size_t open_crypto_objects() { return certificate_objects_open() + security_objects_open(); }

}  // namespace standin

using namespace standin;

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD, HCRYPTPROV_LEGACY, DWORD flags, const void* para) {
    DWORD error;
    // When enter reports true, the call fails with the error it gave, before any argument is
    // looked at.
    if (enter("CertOpenStore", &error)) {
        set_error(error);
        return nullptr;
    }
    const char* name = static_cast<const char*>(para);
    // Takes the location bits above CERT_SYSTEM_STORE_LOCATION_SHIFT and requires exactly the
    // local machine, so a current-user store is refused.
    bool machine = (flags & (0xFFFFu << CERT_SYSTEM_STORE_LOCATION_SHIFT)) == CERT_SYSTEM_STORE_LOCAL_MACHINE;
    const std::string key = machine_store_key(name);
    // Only system stores named my, root or ca at the local machine open; anything else reports
    // ERROR_FILE_NOT_FOUND.
    if (provider != CERT_STORE_PROV_SYSTEM_A || !machine || key.empty()) {
        set_error(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(objects().lock);
    // operator[] makes an empty list for a known name that nothing was added to, so opening an
    // empty store succeeds.
    Store* store = new_store(objects().machine[key]);
    // The handle's own reference. CertCloseStore drops it, and the Store lives on while contexts
    // found in it do.
    store->references = 1;
    return store;
}

BOOL CertCloseStore(HCERTSTORE store, DWORD) {
    DWORD error;
    if (enter("CertCloseStore", &error)) {
        set_error(error);
        return FALSE;
    }
    // Closing null succeeds without any lookup.
    if (store == nullptr) return TRUE;
    std::lock_guard<std::mutex> guard(objects().lock);
    auto it = objects().stores.find(store);
    if (it == objects().stores.end()) {
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Drops only the handle's reference, whatever the flags; contexts from this store keep it
    // alive.
    release_store(it->second.get());
    return TRUE;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD, DWORD, DWORD find_type, const void* find_para,
                                          PCCERT_CONTEXT previous) {
    DWORD error;
    if (enter("CertFindCertificateInStore", &error)) {
        set_error(error);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(objects().lock);
    auto it = objects().stores.find(store);
    const CRYPT_HASH_BLOB* hash = static_cast<const CRYPT_HASH_BLOB*>(find_para);
    // Only SHA-1 thumbprint searches are served. An unknown store, another find type, or a hash
    // that is not 20 bytes long reports ERROR_INVALID_PARAMETER.
    if (it == objects().stores.end() || find_type != CERT_FIND_SHA1_HASH || hash == nullptr || hash->cbData != 20) {
        set_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Store* s = it->second.get();
    // A search goes on after `previous`, which it releases, as on Windows.
    size_t start = 0;
    // start becomes one past the last entry holding previous's certificate. A previous context
    // that is not live is neither used nor released, so the search starts from the first entry.
    if (Context* p = previous ? find_context(previous) : nullptr) {
        for (size_t i = 0; i < s->entries.size(); ++i)
            if (s->entries[i].certificate == p->entry.certificate) start = i + 1;
        release_context(p);
    }
    for (size_t i = start; i < s->entries.size(); ++i) {
        // Compares each entry's stored SHA-1 with the 20 bytes given; a match gets a new context,
        // which takes a store reference.
        if (std::memcmp(ossl::fields(*s->entries[i].certificate).sha1, hash->pbData, 20) == 0)
            return new_context(s->entries[i], s);
    }
    set_error(CRYPT_E_NOT_FOUND);
    return nullptr;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
    DWORD error;
    if (enter("CertEnumCertificatesInStore", &error)) {
        set_error(error);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(objects().lock);
    auto it = objects().stores.find(store);
    if (it == objects().stores.end()) {
        set_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Store* s = it->second.get();
    size_t start = 0;
    // Resumes as in CertFindCertificateInStore. With entries A, B, C and previous on B, start is 2
    // and C is returned. With previous on C, start is 3 and the call reports CRYPT_E_NOT_FOUND.
    if (Context* p = previous ? find_context(previous) : nullptr) {
        for (size_t i = 0; i < s->entries.size(); ++i)
            if (s->entries[i].certificate == p->entry.certificate) start = i + 1;
        release_context(p);
    }
    if (start < s->entries.size()) return new_context(s->entries[start], s);
    set_error(CRYPT_E_NOT_FOUND);
    return nullptr;
}

BOOL CryptVerifyCertificateSignatureEx(HCRYPTPROV_LEGACY, DWORD, DWORD subject_type, void* subject,
                                       DWORD issuer_type, void* issuer, DWORD, void*) {
    DWORD error;
    if (enter("CryptVerifyCertificateSignatureEx", &error)) {
        set_error(error);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(objects().lock);
    // Only the certificate-context forms of subject and issuer are accepted, and each must be a
    // live context from this file; other forms end in ERROR_INVALID_PARAMETER.
    Context* s = subject_type == CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT ? find_context((PCCERT_CONTEXT)subject) : nullptr;
    Context* i = issuer_type == CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT ? find_context((PCCERT_CONTEXT)issuer) : nullptr;
    if (s == nullptr || i == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!ossl::signature_verifies(*s->entry.certificate, *i->entry.certificate)) {
        set_error((DWORD)0x80090006u);  // NTE_BAD_SIGNATURE
        return FALSE;
    }
    return TRUE;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
    DWORD error;
    enter("CertDuplicateCertificateContext", &error);  // counted and hooked; cannot fail
    std::lock_guard<std::mutex> guard(objects().lock);
    Context* c = find_context(context);
    // An unknown context returns null without setting an error.
    if (c == nullptr) return nullptr;
    // The same pointer comes back, and each duplicate needs its own CertFreeCertificateContext.
    ++c->references;
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    DWORD error;
    enter("CertFreeCertificateContext", &error);  // counted and hooked; cannot fail
    if (context == nullptr) return TRUE;
    std::lock_guard<std::mutex> guard(objects().lock);
    Context* c = find_context(context);
    // A pointer that is not live, including one whose count already reached zero, gives
    // ERROR_INVALID_PARAMETER instead of a release.
    if (c == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    release_context(c);
    return TRUE;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop_id, void* data, DWORD* size) {
    DWORD error;
    if (enter("CertGetCertificateContextProperty", &error)) {
        set_error(error);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(objects().lock);
    Context* c = find_context(context);
    if (c == nullptr || size == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // This property only tells whether the certificate has a private key: a size query succeeds
    // with a fixed size, and a read with a buffer fails.
    if (prop_id == CERT_KEY_PROV_INFO_PROP_ID) {
        if (!c->entry.key) {
            set_error(CRYPT_E_NOT_FOUND);
            return FALSE;
        }
        if (data != nullptr) {  // the provider's record is not kept here
            set_error(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        *size = 64;
        return TRUE;
    }
    // Apart from the key property, only the SHA-1 thumbprint is served; every other property reads
    // as absent.
    if (prop_id != CERT_SHA1_HASH_PROP_ID) {
        set_error(CRYPT_E_NOT_FOUND);
        return FALSE;
    }
    // The two-call pattern: null data asks for the size, and a buffer of, say, 16 bytes gets *size
    // set to 20 along with ERROR_MORE_DATA.
    if (data == nullptr) {
        *size = 20;
        return TRUE;
    }
    if (*size < 20) {
        *size = 20;
        set_error(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(data, ossl::fields(*c->entry.certificate).sha1, 20);
    *size = 20;
    return TRUE;
}

BOOL CryptHashCertificate(HCRYPTPROV_LEGACY, ALG_ID algorithm, DWORD, const BYTE* encoded, DWORD encoded_size,
                          BYTE* hash, DWORD* hash_size) {
    DWORD error;
    if (enter("CryptHashCertificate", &error)) {
        set_error(error);
        return FALSE;
    }
    // SHA-1 needs 20 bytes and SHA-256 needs 32; any other algorithm gives 0 and fails.
    DWORD needed = algorithm == CALG_SHA1 ? 20 : algorithm == CALG_SHA_256 ? 32 : 0;
    // A null hash_size is reported with the same error as an unknown algorithm.
    if (needed == 0 || hash_size == nullptr) {
        set_error((DWORD)0x80090008u);  // NTE_BAD_ALGID
        return FALSE;
    }
    if (hash == nullptr) {
        *hash_size = needed;
        return TRUE;
    }
    if (*hash_size < needed) {
        *hash_size = needed;
        set_error(ERROR_MORE_DATA);
        return FALSE;
    }
    if (needed == 20)
        ossl::sha1(encoded, encoded_size, hash);
    else
        ossl::sha256(encoded, encoded_size, hash);
    *hash_size = needed;
    return TRUE;
}

DWORD CertNameToStrA(DWORD, PCERT_NAME_BLOB name, DWORD, LPSTR text, DWORD text_size) {
    DWORD error;
    enter("CertNameToStrA", &error);  // counted and hooked; reports by its length
    std::string value;
    // A null name, or one name_text cannot read, gives the empty string, so the result is 1, the
    // terminator alone.
    if (name == nullptr || !ossl::name_text(name->pbData, name->cbData, &value)) value.clear();
    // Without a buffer the result is the size needed, counting the NUL.
    if (text == nullptr || text_size == 0) return (DWORD)value.size() + 1;
    // A short buffer gets a cut, NUL-terminated string. For a 10-character value and text_size 4,
    // three characters are copied and 4 is returned.
    size_t n = std::min<size_t>(value.size(), text_size - 1);
    std::memcpy(text, value.data(), n);
    text[n] = '\0';
    return (DWORD)n + 1;
}

BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, LPFILETIME time,
                             HCERTSTORE additional_store, PCERT_CHAIN_PARA chain_para, DWORD, LPVOID,
                             PCCERT_CHAIN_CONTEXT* chain_context) {
    DWORD error;
    if (enter("CertGetCertificateChain", &error)) {
        set_error(error);
        return FALSE;
    }
    // A null time means now, as GetSystemTimeAsFileTime gives it.
    ULONGLONG at = time ? ticks_of(*time) : now_ticks();
    std::lock_guard<std::mutex> guard(objects().lock);
    Context* leaf = find_context(certificate);
    // Only the default engine (null) is accepted, and chain_para must at least carry its cbSize.
    if (engine != nullptr || leaf == nullptr || chain_para == nullptr || chain_context == nullptr ||
        chain_para->cbSize < sizeof(DWORD)) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Where issuers are looked for: the certificate's own store, then the additional one.
    std::vector<const Entry*> candidates;
    for (const Entry& e : leaf->store->entries) candidates.push_back(&e);
    // An unknown additional store fails the whole call with ERROR_INVALID_HANDLE.
    if (additional_store != nullptr) {
        auto it = objects().stores.find(additional_store);
        if (it == objects().stores.end()) {
            set_error(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        for (const Entry& e : it->second->entries) candidates.push_back(&e);
    }

    auto chain = std::make_unique<Chain>();
    // path holds the leaf, then each issuer found. status[i] is the trust status of path[i], kept
    // in step by pushing both together.
    std::vector<Entry> path{leaf->entry};
    std::vector<CERT_TRUST_STATUS> status(1, CERT_TRUST_STATUS{0, 0});
    DWORD chain_error = 0;
    for (;;) {
        const ossl::Certificate& current = *path.back().certificate;
        CERT_TRUST_STATUS& s = status.back();
        // A certificate naming itself as issuer ends the walk, whether or not its self-signature
        // holds.
        if (ossl::names_issuer(current, current)) {  // self-issued: the chain ends here
            if (ossl::signature_verifies(current, current))
                s.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
            else
                s.dwErrorStatus |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
            s.dwErrorStatus |= CERT_TRUST_IS_UNTRUSTED_ROOT;  // no store is trusted
            break;
        }
        bool verified = false;
        const Entry* issuer = find_issuer(current, candidates, &verified);
        // seen catches a loop, such as two certificates that issue each other, which would
        // otherwise run until kLongestChain.
        bool seen = false;
        for (const Entry& e : path)
            if (issuer && e.certificate == issuer->certificate) seen = true;
        // Stops with a partial chain when no issuer is found, the issuer is already in path, or
        // path already holds 16 certificates. The flag goes on the last element and on the chain.
        // For example, a leaf whose issuer is in no candidate store ends as a partial chain of one
        // element.
        if (issuer == nullptr || seen || path.size() == kLongestChain) {
            chain_error |= CERT_TRUST_IS_PARTIAL_CHAIN;
            s.dwErrorStatus |= CERT_TRUST_IS_PARTIAL_CHAIN;
            break;
        }
        // An issuer that only names the certificate still joins the path, but the certificate it
        // issued is marked not signature valid.
        if (!verified) s.dwErrorStatus |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
        path.push_back(*issuer);
        status.push_back(CERT_TRUST_STATUS{0, 0});
        // The basic-constraints error goes on the issuer's own status, not on the certificate it
        // issued.
        if (ossl::fields(*issuer->certificate).forbids_issuing) status.back().dwErrorStatus |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    }

    // The chain's contexts live in a store of their own holding path in order, so element i is
    // entries[i]. That store is freed along with the last element's context.
    Store* store = new_store(path);
    chain->elements.resize(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const ossl::CertificateFields& f = ossl::fields(*path[i].certificate);
        // Every element is checked against at, with both bounds inclusive.
        if (at < f.not_before || at > f.not_after) status[i].dwErrorStatus |= CERT_TRUST_IS_NOT_TIME_VALID;
        CERT_CHAIN_ELEMENT& e = chain->elements[i];
        std::memset(&e, 0, sizeof e);
        e.cbSize = sizeof e;
        e.pCertContext = new_context(store->entries[i], store);
        e.TrustStatus = status[i];
        // The chain's error status is the OR of every element's errors plus the partial flag, so
        // one expired intermediate marks the whole chain.
        chain_error |= status[i].dwErrorStatus;
        chain->element_pointers.push_back(&e);
    }
    std::memset(&chain->simple, 0, sizeof chain->simple);
    chain->simple.cbSize = sizeof chain->simple;
    chain->simple.TrustStatus.dwErrorStatus = chain_error;
    chain->simple.cElement = (DWORD)path.size();
    chain->simple.rgpElement = chain->element_pointers.data();
    chain->simple_pointer = &chain->simple;
    std::memset(&chain->chain, 0, sizeof chain->chain);
    chain->chain.cbSize = sizeof chain->chain;
    chain->chain.TrustStatus.dwErrorStatus = chain_error;
    // Always one simple chain; no alternative chains are built.
    chain->chain.cChain = 1;
    chain->chain.rgpChain = &chain->simple_pointer;
    *chain_context = &chain->chain;
    // Keyed by the CERT_CHAIN_CONTEXT address returned to the caller.
    objects().chains[&chain->chain] = std::move(chain);
    return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain_context) {
    DWORD error;
    enter("CertFreeCertificateChain", &error);  // counted and hooked; cannot fail
    std::lock_guard<std::mutex> guard(objects().lock);
    auto it = objects().chains.find(chain_context);
    // An unknown chain is ignored.
    if (it == objects().chains.end()) return;
    // Releases each element's context; the last of them also frees the chain's store.
    for (CERT_CHAIN_ELEMENT& e : it->second->elements)
        if (Context* c = find_context(e.pCertContext)) release_context(c);
    objects().chains.erase(it);
}
