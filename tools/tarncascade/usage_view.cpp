/*
 * Turns one store inspection into sums per feature key and renders them as a table or as JSON.
 * usageOf makes a small FeatureUsage for each checkout and borrow, adds it to the account's entry
 * for that key, then adds those entries up into the per-key sums and the total. The renderers only
 * read the finished StoreUsage, and show borrow dates only where the borrow count is above zero.
 */
#include "usage_view.h"

#include "process_env.h"
#include "store_view.h"

#include <tarncascade/status_names.h>

#include <algorithm>

namespace tool {

void FeatureUsage::add(const FeatureUsage& other)
{
    accounts.insert(other.accounts.begin(), other.accounts.end());
    count += other.count;
    running += other.running;
    ended += other.ended;
    // A side without borrows holds 0 as its dates, which must not enter the minimum: adding date
    // 500 to an empty sum gives 500 and 500, adding 300 then gives 300 and 500.
    if (other.borrows > 0) {
        earliest = borrows > 0 ? std::min(earliest, other.earliest) : other.earliest;
        latest = borrows > 0 ? std::max(latest, other.latest) : other.latest;
    }
    // Raised last, because the tests above need the count from before this addition.
    borrows += other.borrows;
}

StoreUsage usageOf(const StoreInspection& inspection, long long current)
{
    StoreUsage usage;
    const ProcessLook look;
    for (const StoreUserEntries& entries : inspection.users) {
        const std::string account = entries.user.str();
        std::map<std::string, FeatureUsage>& own = usage.byAccount[account];
        for (const CheckoutRecord& record : entries.checkouts) {
            FeatureUsage share;
            share.accounts.insert(account);
            share.count = record.refCount;
            // Running and ended come from the id list, the count from the record itself, so the
            // two need not add up to it.
            for (const std::string& id : splitProcessIds(record.processIds.str()))
                ++(processRuns(id) ? share.running : share.ended);
            own[record.feature.str()].add(share);
        }
        for (const BorrowRecord& record : entries.borrows) {
            long long seconds = 0;
            // A borrow whose date is not a number is no active borrow: the
            // engine's clean-up drops it as passed.
            FeatureUsage share;
            if (expirySeconds(record.expiry.str(), seconds) && seconds >= current) {
                share.borrows = 1;
                share.earliest = share.latest = seconds;
            }
            // Added even when the borrow has passed, so its key still gets a row, if need be of
            // zeros. The share names no account, as accounts are those with a checkout.
            own[record.feature.str()].add(share);
        }
    }
    // An account that holds two keys counts once in each key's row and once in the total, because
    // add unites the names.
    for (const auto& account : usage.byAccount)
        for (const auto& feature : account.second) {
            usage.features[feature.first].add(feature.second);
            usage.total.add(feature.second);
        }
    return usage;
}

namespace {

std::string dateOrDash(const FeatureUsage& usage, long long seconds)
{
    return usage.borrows > 0 ? expiryText(std::to_string(seconds)) : "-";
}

std::vector<std::string> usageRow(const std::string& key, const FeatureUsage& usage)
{
    return {key,
            std::to_string(usage.accounts.size()),
            std::to_string(usage.count),
            std::to_string(usage.running),
            std::to_string(usage.ended),
            std::to_string(usage.borrows),
            dateOrDash(usage, usage.earliest),
            dateOrDash(usage, usage.latest)};
}

Json borrowDate(const FeatureUsage& usage, long long seconds)
{
    // Null rather than 0, which would read as a date in 1970.
    return usage.borrows > 0 ? Json::number(seconds) : Json::null();
}

// The usage's numbers, appended to `object`.
Json usageObject(Json object, const FeatureUsage& usage)
{
    return object
        .set("accounts", Json::number(static_cast<long long>(usage.accounts.size())))
        .set("count", Json::number(usage.count))
        .set("running", Json::number(usage.running))
        .set("ended", Json::number(usage.ended))
        .set("borrows", Json::number(usage.borrows))
        .set("earliestBorrowExpiry", borrowDate(usage, usage.earliest))
        .set("latestBorrowExpiry", borrowDate(usage, usage.latest));
}

} // namespace

void printUsageTable(std::ostream& out, const StoreUsage& usage, const std::string& indent)
{
    if (usage.features.empty()) {
        out << indent << "Features: none\n";
        return;
    }
    Table table({"FEATURE", "ACCOUNTS", "COUNT", "RUNNING", "ENDED", "BORROWS", "EARLIEST", "LATEST"});
    for (const auto& feature : usage.features) table.addRow(usageRow(printable(feature.first), feature.second));
    table.addRow(usageRow("total", usage.total));
    table.print(out, indent);
}

Json usageJson(const StoreInspection& inspection, const StoreUsage& usage)
{
    Json result = Json::object();
    result.set("store", Json::string(inspection.path.str()));
    result.set("state", Json::string(stateKey(inspection.state)));
    result.set("status", Json::string(tarncascadeStatusName(inspection.status)));
    if (!inspection.detail.isEmpty()) result.set("detail", Json::string(inspection.detail.str()));
    // Counts every user entry of the inspection, so it can exceed the total's accounts, which
    // leave out users with borrows only.
    result.set("accounts", Json::number(static_cast<long long>(inspection.users.size())));
    Json features = Json::array();
    for (const auto& feature : usage.features) {
        features.push(usageObject(Json::object().set("feature", Json::string(feature.first)), feature.second));
    }
    result.set("features", features);
    result.set("total", usageObject(Json::object(), usage.total));
    return result;
}

} // namespace tool
