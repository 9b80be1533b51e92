// What one read of the administrator's policy costs: the service reads
// AllowedClients at every accepted connection and DeviceRules for every device.
// Prints, for each value, the median and spread (min..max) over several runs of
// the mean time of one read. On Windows (or Wine) it reads what the registry
// holds (set it with reg add first); on the host build it sets a policy of a few
// rules in the stand-in's registry.
//   policy_read_bench [READS_PER_RUN] [RUNS]
#include "policy_registry/policy_registry.h"
#ifndef _WIN32
#include "standin/fakes/standin_control.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// Mean microseconds of one call, for each run, sorted.
std::vector<double> time_runs(const std::function<void()>& read, int reads, int runs) {
    std::vector<double> means;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < reads; ++i) read();
        const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
        means.push_back(spent.count() / reads);
    }
    std::sort(means.begin(), means.end());
    return means;
}

void print(const char* what, const std::vector<double>& means) {
    std::printf("%-15s %8.2f us per read (min %.2f .. max %.2f over %u runs)\n", what, means[means.size() / 2],
                means.front(), means.back(), (unsigned)means.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (reads <= 0 || runs <= 0) {
        std::fprintf(stderr, "Use: policy_read_bench [READS_PER_RUN] [RUNS]\n");
        return 2;
    }
#ifndef _WIN32
    standin::registry_set_value(kPolicyKeyPath, kDeviceRulesValue, REG_MULTI_SZ,
                                standin::multi_sz({"deny class=03 # keyboards, mice, anything that types",
                                                   "deny class=09 # hubs", "deny class=e0 # wireless controllers",
                                                   "allow class=08 # storage", "allow vid=1234 pid=5678 class=0b", "deny"}));
    standin::registry_set_value(kPolicyKeyPath, kAllowedClientsValue, REG_MULTI_SZ,
                                standin::multi_sz({"192.0.2.0/24", "198.51.100.7", "10.0.0.0/8"}));
#endif
    const DeviceRulesPolicy rules = read_device_rules();
    const AllowedClientsPolicy clients = read_allowed_clients();
    const char* states[] = {"absent", "usable", "unusable"};
    std::printf("DeviceRules %s (%u rules), AllowedClients %s (%u entries); %d reads per run\n",
                states[(int)rules.state], (unsigned)rules.rules.size(), states[(int)clients.state],
                (unsigned)clients.networks.size(), reads);
    print("DeviceRules", time_runs([] { read_device_rules(); }, reads, runs));
    print("AllowedClients", time_runs([] { read_allowed_clients(); }, reads, runs));
    return 0;
}
