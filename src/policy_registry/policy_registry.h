// The administrator's policy as Group Policy writes it: two REG_MULTI_SZ values
// and a REG_DWORD under HKLM\SOFTWARE\Policies\NXR\UsbRedirect. Read afresh
// where they apply (AllowedClients at each accepted connection, DeviceRules for
// each device, MaxDevicesPerClient at each announcement), so a change takes
// effect without a restart.
//
// A missing key or value is no restriction (MaxDevicesPerClient: the default
// share). A value that is present but cannot
// be used (another type, an entry that does not parse, a read that fails for any
// reason but absence) refuses everything it governs, and the log says why, once
// for each change of the value.
#pragma once

#include "platform/win32.h"
#include "policy/policy_values.h"

#include <string>
#include <vector>

constexpr const char* kPolicyKeyPath = "SOFTWARE\\Policies\\NXR\\UsbRedirect";
constexpr const char* kDeviceRulesValue = "DeviceRules";
constexpr const char* kAllowedClientsValue = "AllowedClients";
constexpr const char* kMaxDevicesPerClientValue = "MaxDevicesPerClient";
constexpr const char* kRequireEncryptionValue = "RequireEncryption";
constexpr const char* kServiceCertificateValue = "ServiceCertificate";
constexpr const char* kClientCertificatesValue = "ClientCertificates";
// A list longer than this is no list an administrator wrote: unusable.
constexpr DWORD kPolicyValueMaxBytes = 65536;

// Each read of the rules is stamped with how many changes of the policy the
// service had seen when it began (DeviceRulesPolicy::generation).
DeviceRulesPolicy read_device_rules();
// The same, with why the value cannot be used in *problem when it is unusable
// (the words of the log line), cleared otherwise.
DeviceRulesPolicy read_device_rules(std::string* problem);
// A change of the policy was seen: reads from now on are newer than any
// before. Returns the new count.
uint64_t note_policy_change();
// How many changes of the policy have been seen: a decision stamped with this
// before its reads holds while the count stays the same.
uint64_t policy_changes_seen();

AllowedClientsPolicy read_allowed_clients();
AllowedClientsPolicy read_allowed_clients(std::string* problem);

// The share of devices each client address may hold: the value's, the default
// without it, and 0 (nothing is registered) while it cannot be used.
DeviceSharePolicy read_max_devices_per_client();
DeviceSharePolicy read_max_devices_per_client(std::string* problem);

// Whether TLS is required and with what (policy_values.h): RequireEncryption,
// then, only when it is 1, ServiceCertificate and ClientCertificates (absent,
// unusable or a list of no pin: unusable, every client refused).
EncryptionPolicy read_encryption_policy();
// Its three values one by one, each noted as read_encryption_policy notes it.
// RequireEncryption: absent (*required false), usable (*required as set) or
// unusable (*required true: fail closed), with *problem saying why.
PolicyState read_require_encryption(bool* required, std::string* problem);
// ServiceCertificate: usable with *thumbprint set; absent or unusable with
// *problem saying why.
PolicyState read_service_certificate(Sha1Thumbprint* thumbprint, std::string* problem);
// ClientCertificates: usable with *pins (at least one); absent or unusable
// (a line that is no pin, or no pin at all) with *problem saying why.
PolicyState read_client_certificate_pins(std::vector<CertificatePin>* pins, std::string* problem);

// A value found unusable where it is used rather than where it is read (the
// desktop's certificate not in the store): logged and reported (event 5000)
// once per change, as the values read here; an empty problem clears it.
void note_policy_value(const char* value_name, const std::string& problem);

// One value's strings as the registry holds them (empty strings kept): absent,
// read (*strings filled), or unusable with *problem saying why.
PolicyState read_policy_strings(const char* value_name, std::vector<std::string>* strings, std::string* problem);
