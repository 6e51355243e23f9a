// metrics: the store in the Prometheus text exposition format, on standard
// output or written whole into a file for the node exporter's textfile
// collector.
#include "commands.h"
#include "local_time.h"
#include "store_view.h"
#include "usage_view.h"

#include <os/os.h>

#include <map>
#include <sstream>
#include <utility>
#include <vector>

namespace tool {

namespace {

// A label value as the format writes it: the text made displayable UTF-8
// (displayableUtf8: bytes outside UTF-8, terminal controls and invisible
// characters become U+FFFD), then backslash, double quote and line feed escaped, the three
// escapes the format has. No value can end its quotes, its line or its series.
std::string labelValue(const std::string& text)
{
    std::string out;
    for (char c : displayableUtf8(text)) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// One metric family: its help, then its samples, each a label set and a value.
class Family {
public:
    Family(std::string name, std::string help) : mName(std::move(name)), mHelp(std::move(help)) {}
    // `labels` as written between the braces (already escaped), empty for none.
    void add(const std::string& labels, long long value) { mSamples.emplace_back(labels, value); }
    // Writes the family; nothing when it has no sample.
    void write(std::ostream& out) const
    {
        if (mSamples.empty()) return;
        out << "# HELP " << mName << " " << mHelp << "\n# TYPE " << mName << " gauge\n";
        for (const auto& sample : mSamples)
            out << mName << (sample.first.empty() ? "" : "{" + sample.first + "}") << " " << sample.second << "\n";
    }

private:
    std::string mName;
    std::string mHelp;
    std::vector<std::pair<std::string, long long>> mSamples;
};

// The usage keyed by label values rather than by the store's keys: two keys
// that read alike once made valid (bytes outside UTF-8) are counted together,
// so that no label set appears twice.
std::map<std::string, FeatureUsage> byLabel(const std::map<std::string, FeatureUsage>& features)
{
    std::map<std::string, FeatureUsage> labelled;
    for (const auto& feature : features) labelled[labelValue(feature.first)].add(feature.second);
    return labelled;
}

std::string metricsText(const StoreInspection& inspection, const StoreUsage& usage, bool perUser)
{
    std::ostringstream out;
    Family state("tarncascade_store_state", "The store file's state: 1 for the one it is in, 0 for the others.");
    for (StoreFileState each : {STORE_FILE_ABSENT, STORE_FILE_VALID, STORE_FILE_FAILS_INTEGRITY, STORE_FILE_MALFORMED,
                                STORE_FILE_NOT_A_DOCUMENT, STORE_FILE_UNREADABLE, STORE_FILE_LINK})
        state.add(std::string("state=\"") + stateKey(each) + "\"", each == inspection.state ? 1 : 0);
    state.write(out);

    Family size("tarncascade_store_size_bytes", "The store file's size in bytes, 0 when there is none.");
    size.add("", static_cast<long long>(inspection.size));
    size.write(out);
    Family accounts("tarncascade_store_accounts", "The accounts the store records.");
    accounts.add("", static_cast<long long>(inspection.users.size()));
    accounts.write(out);
    Family changed("tarncascade_store_last_change_timestamp_seconds",
                   "When the store file last changed, in seconds since 1970 (no sample when no store file could be opened).");
    // The time of the file the inspection read, from its own handle: nothing
    // of a link's target, nor of a file that replaced it since.
    if (inspection.opened) changed.add("", inspection.modifiedSeconds);
    changed.write(out);

    Family holders("tarncascade_feature_accounts", "The accounts holding a checkout of the feature key.");
    Family counts("tarncascade_feature_checkouts", "The checkout counts of the feature key, summed over the accounts.");
    Family processes("tarncascade_feature_processes",
                     "The processes recorded for the feature key's checkouts, by whether they still run.");
    Family borrows("tarncascade_feature_borrows", "The borrows of the feature whose date has not passed.");
    for (const auto& feature : byLabel(usage.features)) {
        const std::string key = "feature=\"" + feature.first + "\"";
        holders.add(key, static_cast<long long>(feature.second.accounts.size()));
        counts.add(key, feature.second.count);
        processes.add(key + ",state=\"running\"", feature.second.running);
        processes.add(key + ",state=\"ended\"", feature.second.ended);
        borrows.add(key, feature.second.borrows);
    }
    for (const Family* family : {&holders, &counts, &processes, &borrows}) family->write(out);

    if (perUser) {
        Family accountCounts("tarncascade_account_checkouts", "The account's checkout count of the feature key.");
        Family accountBorrows("tarncascade_account_borrows",
                              "The account's borrows of the feature whose date has not passed.");
        std::map<std::string, std::map<std::string, FeatureUsage>> labelled;
        for (const auto& account : usage.byAccount)
            for (const auto& feature : byLabel(account.second))
                labelled[labelValue(account.first)][feature.first].add(feature.second);
        for (const auto& account : labelled)
            for (const auto& feature : account.second) {
                const std::string key = "account=\"" + account.first + "\",feature=\"" + feature.first + "\"";
                accountCounts.add(key, feature.second.count);
                accountBorrows.add(key, feature.second.borrows);
            }
        accountCounts.write(out);
        accountBorrows.write(out);
    }
    return out.str();
}

const char* errorWords(tarn::os::Error error)
{
    switch (error) {
    case tarn::os::NOT_FOUND: return "its folder does not exist";
    case tarn::os::ACCESS_DENIED: return "no permission";
    case tarn::os::NO_SPACE: return "no space left";
    case tarn::os::IS_LINK: return "a link stands in the way";
    case tarn::os::ALREADY_EXISTS: return "something else stands in the way";
    default: return "input/output error";
    }
}

// Writes the text as the whole new content of the file at `path`: into a
// temporary file beside it, then renamed over it, so that a reader sees the
// old file or the new one, never a part. The temporary file is removed on failure.
tarn::os::Error writeWhole(const std::string& path, const std::string& text)
{
    std::string folder;
    for (std::size_t at = path.size(); at > 0 && folder.empty(); --at)
        if (tarn::os::isPathSeparator(path[at - 1])) folder = path.substr(0, at);
    if (folder.empty()) folder = std::string(".") + tarn::os::pathSeparator();

    // The textfile collector reads only names ending in .prom: the temporary one does not.
    tarn::os::TempFile file;
    tarn::os::Error error = tarn::os::createTempFile(folder, ".tarncascade-metrics-", file);
    if (error != tarn::os::OK) return error;
    error = tarn::os::writeAll(file, text.data(), text.size());
    if (error == tarn::os::OK) error = tarn::os::allowEveryoneToRead(file);
    if (error == tarn::os::OK) error = tarn::os::syncFile(file);
    tarn::os::closeFile(file);
    if (error == tarn::os::OK) error = tarn::os::replaceFile(file.path, path);
    if (error != tarn::os::OK) tarn::os::removeFile(file.path);
    return error;
}

} // namespace

int runMetrics(const Context& context)
{
    const Invocation& invocation = context.invocation;
    StoreInspection inspection;
    tarncascadeInspectStore(inspection);
    const bool readable = inspection.state == STORE_FILE_VALID || inspection.state == STORE_FILE_ABSENT;
    const std::string text = metricsText(inspection, usageOf(inspection, now()), invocation.perUser);

    if (invocation.output.empty()) {
        context.out << text;
    } else {
        const tarn::os::Error error = writeWhole(invocation.output, text);
        if (error != tarn::os::OK) {
            context.err << "tarncascade: cannot write " << printablePath(invocation.output) << ": " << errorWords(error)
                        << "\n";
            return EXIT_FAILURE_STATUS;
        }
    }
    if (!readable) {
        // The metrics name the state too; a person or a cron mail reads it here.
        printState(context.err, inspection);
        return EXIT_FAILURE_STATUS;
    }
    return EXIT_OK;
}

} // namespace tool
