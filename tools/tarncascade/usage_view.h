// The store per feature key: who holds each one, with how many processes
// and borrows. What 'usage', 'watch --usage' and 'metrics' show, worked out
// from one inspection of the store.
#pragma once

#include "output.h"

#include <store_inspect.h>

#include <map>
#include <ostream>
#include <set>
#include <string>

namespace tool {

// What the store records for one feature key (or, summed, for all of them).
struct FeatureUsage {
    std::set<std::string> accounts;   // the accounts with a checkout of the key
    long long count = 0;              // the checkouts' counts, summed
    long long running = 0;            // the process ids recorded that still run
    long long ended = 0;              // those that have ended
    long long borrows = 0;            // the borrows whose date has not passed
    long long earliest = 0;           // the earliest and the latest of their dates,
    long long latest = 0;             // in seconds since 1970 (when borrows > 0)

    // Adds what `other` records (accounts as a union).
    void add(const FeatureUsage& other);
};

struct StoreUsage {
    // Per feature key in byte order: the checkouts' keys and the borrows' features.
    std::map<std::string, FeatureUsage> features;
    FeatureUsage total;   // every key's summed; accounts: those with any checkout
    // Per account, then per feature key: that account's share, for metrics --per-user.
    std::map<std::string, std::map<std::string, FeatureUsage>> byAccount;
};

// The usage of an inspected store; `current` is the time against which a
// borrow's date has passed or not. A process id list is split as 'show'
// splits it, and each distinct id is asked once whether it still runs.
StoreUsage usageOf(const StoreInspection& inspection, long long current);

// The usage as an aligned table with its totals line, each line starting with indent.
void printUsageTable(std::ostream& out, const StoreUsage& usage, const std::string& indent = std::string());

// The usage as one JSON object (docs/TOOL.md has its schema), with the file's state.
Json usageJson(const StoreInspection& inspection, const StoreUsage& usage);

} // namespace tool
