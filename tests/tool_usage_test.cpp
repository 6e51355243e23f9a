// The operator's commands of the admin tool, run as an operator runs them:
// 'usage' per feature key, 'watch' following the store while other processes
// change it (in a log and in a real terminal), and 'metrics' read back by
// the format's own parsers and by the node exporter that serves them.
#include "support/case_name.h"
#include "support/child_process.h"
#include "support/temp_store.h"
#include "support/tool_json.h"
#include "support/tool_process.h"

#include "envelope.h"
#include "passphrase.h"

#include <tarncascade/store_api.h>
#include <os/os.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using tarn::test::JsonValue;
using tarn::test::ProgramResult;

namespace {

const char* const TOOL = TARN_TOOL_BINARY;
const std::string REPLACEMENT = "\xef\xbf\xbd";   // U+FFFD

std::string sealForStore(const std::string& text)
{
    std::string sealed;
    CryptoPP::SecBlock<char> passphrase = tarn::cascadePassphrase();
    CryptoPP::StringSource source(
        text, true, new CryptoPP::AESEncryptorWithMAC(passphrase.data(), new CryptoPP::StringSink(sealed)));
    return sealed;
}

// Writes the bytes as the file's new content in one rename, as the store
// replaces its file, so that a watcher never reads half of them.
void replaceWith(const std::string& path, const std::string& bytes)
{
    const std::string temporary = path + ".test-new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(tarn::os::OK, tarn::os::replaceFile(temporary, path));
}

long long localSeconds(int year, int month, int day)
{
    std::tm calendar = {};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&calendar));
}

TARN_CHILD_ROLE(endAtOnce) { return 0; }

std::string endedProcessId()
{
    tarn::test::ChildProcess child = tarn::test::ChildProcess::start("endAtOnce");
    const long pid = child.pid();
    child.wait();
    return std::to_string(pid);
}

bool waitUntil(const std::function<bool()>& condition, int seconds = 20)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// The words of a line, split at blanks.
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// The line of the text whose first word is `first`, as words; empty when none.
std::vector<std::string> rowOf(const std::string& text, const std::string& first)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> row = words(line);
        if (!row.empty() && row[0] == first) return row;
    }
    return {};
}

std::size_t occurrences(const std::string& text, const std::string& fragment)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

class ToolUsageTest : public tarn::test::TempStoreTest {
protected:
    void SetUp() override
    {
        TempStoreTest::SetUp();
        mSelf = std::to_string(tarn::os::currentProcessId());
    }

    ProgramResult tool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--store", storeFolder()});
        return tarn::test::runProgram(TOOL, arguments);
    }

    JsonValue json(const ProgramResult& result)
    {
        JsonValue value;
        std::string error;
        EXPECT_TRUE(tarn::test::parseJson(result.out, value, error)) << error << "\n" << result.out;
        return value;
    }

    // Four accounts, entered out of key order: bob holds C and A:1 in this
    // process; alice holds A:1 in this process and in one that has ended
    // (count 2), borrows B until 1 June 2030 and Old (passed); carol borrows
    // B until 15 January 2031; dave borrows B until a date that is no number.
    void prepareFourAccounts()
    {
        mEnded = endedProcessId();
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("C", "bob", mSelf.c_str(), "1"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("A:1", "bob", mSelf.c_str(), "1"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("A:1", "alice", (mSelf + ":" + mEnded).c_str(), "2"));
        ASSERT_EQ(CASCADE_SUCCESS,
                  tarncascadeSetBorrowInfo("B", "alice", std::to_string(localSeconds(2030, 6, 1)).c_str()));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("Old", "alice", "1000000000"));
        ASSERT_EQ(CASCADE_SUCCESS,
                  tarncascadeSetBorrowInfo("B", "carol", std::to_string(localSeconds(2031, 1, 15)).c_str()));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo("B", "dave", "soon"));
    }

    std::string mSelf;
    std::string mEnded;
};

// ---- usage

TEST_F(ToolUsageTest, UsageCountsEachFeatureKeyInKeyOrderWithATotalsLine)
{
    prepareFourAccounts();
    ProgramResult usage = tool({"usage"});
    ASSERT_EQ(0, usage.exitCode) << usage.out << usage.err;

    typedef std::vector<std::string> Row;
    // FEATURE ACCOUNTS COUNT RUNNING ENDED BORROWS EARLIEST LATEST (a date is two words)
    EXPECT_EQ((Row{"A:1", "2", "3", "2", "1", "0", "-", "-"}), rowOf(usage.out, "A:1")) << usage.out;
    EXPECT_EQ((Row{"B", "0", "0", "0", "0", "2", "2030-06-01", "00:00:00", "+00:00", "2031-01-15", "00:00:00", "+00:00"}),
              rowOf(usage.out, "B"))
        << usage.out;
    EXPECT_EQ((Row{"C", "1", "1", "1", "0", "0", "-", "-"}), rowOf(usage.out, "C")) << usage.out;
    EXPECT_EQ((Row{"Old", "0", "0", "0", "0", "0", "-", "-"}), rowOf(usage.out, "Old")) << usage.out;
    // The accounts of the total are those with any checkout, each once.
    EXPECT_EQ((Row{"total", "2", "4", "3", "1", "2", "2030-06-01", "00:00:00", "+00:00", "2031-01-15", "00:00:00", "+00:00"}),
              rowOf(usage.out, "total"))
        << usage.out;
    EXPECT_NE(usage.out.find("valid, 4 accounts"), std::string::npos) << usage.out;

    const std::size_t a = usage.out.find("\nA:1 "), b = usage.out.find("\nB "), c = usage.out.find("\nC "),
                      old = usage.out.find("\nOld "), total = usage.out.find("\ntotal ");
    EXPECT_TRUE(a < b && b < c && c < old && old < total) << usage.out;
}

TEST_F(ToolUsageTest, UsageJsonGivesTheSameAsNumbers)
{
    prepareFourAccounts();
    ProgramResult usage = tool({"usage", "--json"});
    ASSERT_EQ(0, usage.exitCode) << usage.err;
    JsonValue value = json(usage);
    EXPECT_EQ("valid", value["state"].text);
    EXPECT_EQ(storeFile(), value["store"].text);
    EXPECT_EQ(4, value["accounts"].number);
    ASSERT_EQ(4u, value["features"].size()) << usage.out;

    struct Expected {
        const char* feature;
        double accounts, count, running, ended, borrows;
        long long earliest, latest;   // 0: null
    } expected[] = {
        {"A:1", 2, 3, 2, 1, 0, 0, 0},
        {"B", 0, 0, 0, 0, 2, localSeconds(2030, 6, 1), localSeconds(2031, 1, 15)},
        {"C", 1, 1, 1, 0, 0, 0, 0},
        {"Old", 0, 0, 0, 0, 0, 0, 0},
    };
    auto check = [](const JsonValue& entry, const Expected& row) {
        EXPECT_EQ(row.accounts, entry["accounts"].number) << row.feature;
        EXPECT_EQ(row.count, entry["count"].number) << row.feature;
        EXPECT_EQ(row.running, entry["running"].number) << row.feature;
        EXPECT_EQ(row.ended, entry["ended"].number) << row.feature;
        EXPECT_EQ(row.borrows, entry["borrows"].number) << row.feature;
        for (const char* key : {"earliestBorrowExpiry", "latestBorrowExpiry"}) {
            const long long seconds = key[0] == 'e' ? row.earliest : row.latest;
            if (seconds == 0) {
                EXPECT_EQ(JsonValue::NUL, entry[key].type) << row.feature << " " << key;
            } else {
                EXPECT_EQ(JsonValue::NUMBER, entry[key].type) << row.feature << " " << key;
                EXPECT_EQ(static_cast<double>(seconds), entry[key].number) << row.feature << " " << key;
            }
        }
    };
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(expected[i].feature, value["features"][i]["feature"].text);
        check(value["features"][i], expected[i]);
    }
    check(value["total"], {"total", 2, 4, 3, 1, 2, localSeconds(2030, 6, 1), localSeconds(2031, 1, 15)});
}

TEST_F(ToolUsageTest, UsageOfAnAbsentStoreSaysSoAndSucceeds)
{
    ProgramResult usage = tool({"usage"});
    EXPECT_EQ(0, usage.exitCode);
    EXPECT_EQ("Store " + storeFile() + ": absent, nothing recorded\n", usage.out);
    JsonValue value = json(tool({"usage", "--json"}));
    EXPECT_EQ("absent", value["state"].text);
    EXPECT_EQ(0u, value["features"].size());
    EXPECT_EQ(0, value["total"]["count"].number);
}

TEST_F(ToolUsageTest, FeatureNamesCannotDriveTheTerminalInUsageAndSurviveItsJson)
{
    const std::string hostile = "F\x1b[2J\xc2\x9b" "1m\xff";
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo(hostile.c_str(), "alice", mSelf.c_str(), "1"));
    ProgramResult usage = tool({"usage"});
    ASSERT_EQ(0, usage.exitCode);
    EXPECT_EQ(std::string::npos, usage.out.find('\x1b')) << usage.out;
    EXPECT_EQ(std::string::npos, usage.out.find("\xc2\x9b")) << usage.out;
    EXPECT_NE(usage.out.find("F\\x1b[2J\\u009b1m\\xff"), std::string::npos) << usage.out;

    JsonValue value = json(tool({"usage", "--json"}));
    ASSERT_EQ(1u, value["features"].size());
    EXPECT_EQ("F\x1b[2J\xc2\x9b" "1m" + REPLACEMENT, value["features"][0]["feature"].text);
}

// ---- the store in a state no operation can use

struct UnusableCase {
    const char* name;
    std::function<void(const std::string& file)> prepare;
    const char* words;      // as show names the state
    const char* stateKey;   // as the JSON and the metrics name it
};

void PrintTo(const UnusableCase& state, std::ostream* out) { *out << state.name; }

const UnusableCase UNUSABLE_CASES[] = {
    {"Malformed", [](const std::string& file) { replaceWith(file, sealForStore("<USERS />") + "12345"); },
     "malformed ciphertext", "malformed"},
    {"NotADocument", [](const std::string& file) { replaceWith(file, sealForStore("not <xml")); },
     "not a document", "not-a-document"},
    {"AFolder", [](const std::string& file) { fs::create_directory(file); }, "unreadable", "unreadable"},
};

class ToolUsageUnusableTest : public ToolUsageTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(ToolUsageUnusableTest, UsageAndMetricsNameTheStateAndFail)
{
    const UnusableCase& state = GetParam();
    state.prepare(storeFile());

    ProgramResult usage = tool({"usage"});
    EXPECT_EQ(1, usage.exitCode) << usage.out;
    EXPECT_EQ(0u, usage.out.find(storeFile() + ": " + state.words + " (")) << usage.out;
    EXPECT_EQ(std::string::npos, usage.out.find("FEATURE")) << usage.out;

    ProgramResult asJson = tool({"usage", "--json"});
    EXPECT_EQ(1, asJson.exitCode);
    JsonValue value = json(asJson);
    EXPECT_EQ(state.stateKey, value["state"].text);
    EXPECT_EQ(0u, value["features"].size());

    // The metrics are written all the same: the state series is what monitoring needs then.
    ProgramResult metrics = tool({"metrics"});
    EXPECT_EQ(1, metrics.exitCode);
    EXPECT_NE(metrics.out.find(std::string("tarncascade_store_state{state=\"") + state.stateKey + "\"} 1\n"),
              std::string::npos)
        << metrics.out;
    EXPECT_EQ(1u, occurrences(metrics.out, "} 1\n")) << metrics.out;
    EXPECT_NE(metrics.err.find(state.words), std::string::npos) << metrics.err;
}

INSTANTIATE_TEST_SUITE_P(States, ToolUsageUnusableTest, ::testing::ValuesIn(UNUSABLE_CASES), tarn::test::CaseName());

// ---- metrics

// One sample of the text format: the series name, its labels, its value.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// Reads the text format strictly: every line a HELP or TYPE comment or a
// sample whose label values hold only the format's three escapes; the label
// values come back decoded. False, with the line, at the first line that is
// not of the format.
bool readMetrics(const std::string& text, std::vector<Sample>& samples, std::string& badLine)
{
    static const std::regex comment("# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*");
    static const std::regex sample("([a-zA-Z_:][a-zA-Z0-9_:]*)(\\{(.*)\\})? (-?[0-9.e+]+)");
    static const std::regex label("([a-zA-Z_][a-zA-Z0-9_]*)=\"((?:[^\"\\\\\n]|\\\\[\\\\\"n])*)\"(,|$)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, comment)) continue;
        if (!std::regex_match(line, match, sample)) {
            badLine = line;
            return false;
        }
        Sample read;
        read.name = match[1];
        read.value = std::stod(match[4]);
        const std::string labels = match[3];
        std::size_t consumed = 0;
        for (std::sregex_iterator pair(labels.begin(), labels.end(), label), end; pair != end; ++pair) {
            if (static_cast<std::size_t>(pair->position()) != consumed) break;
            consumed += static_cast<std::size_t>(pair->length());
            std::string value, escaped = (*pair)[2];
            for (std::size_t i = 0; i < escaped.size(); ++i) {
                if (escaped[i] == '\\') {
                    ++i;
                    value += escaped[i] == 'n' ? '\n' : escaped[i];
                } else {
                    value += escaped[i];
                }
            }
            read.labels[(*pair)[1]] = value;
        }
        if (consumed != labels.size()) {
            badLine = line;
            return false;
        }
        samples.push_back(read);
    }
    return true;
}

std::vector<Sample> metricsOf(const std::string& text)
{
    std::vector<Sample> samples;
    std::string badLine;
    EXPECT_TRUE(readMetrics(text, samples, badLine)) << "not of the format: " << badLine << "\n" << text;
    return samples;
}

// The value of the series with that name and labels; -1 when there is none.
double valueOf(const std::vector<Sample>& samples, const std::string& name,
               const std::map<std::string, std::string>& labels = {})
{
    for (const Sample& sample : samples)
        if (sample.name == name && sample.labels == labels) return sample.value;
    return -1;
}

const std::set<std::string> SERIES_NAMES = {
    "tarncascade_store_state",     "tarncascade_store_size_bytes",     "tarncascade_store_accounts",
    "tarncascade_store_last_change_timestamp_seconds",                 "tarncascade_feature_accounts",
    "tarncascade_feature_checkouts", "tarncascade_feature_processes",  "tarncascade_feature_borrows",
    "tarncascade_account_checkouts", "tarncascade_account_borrows",
};

TEST_F(ToolUsageTest, MetricsGiveEveryFeaturesSeriesAndTheStoresOwn)
{
    prepareFourAccounts();
    ProgramResult metrics = tool({"metrics"});
    ASSERT_EQ(0, metrics.exitCode) << metrics.err;
    const std::vector<Sample> samples = metricsOf(metrics.out);

    EXPECT_EQ(1, valueOf(samples, "tarncascade_store_state", {{"state", "valid"}}));
    EXPECT_EQ(0, valueOf(samples, "tarncascade_store_state", {{"state", "absent"}}));
    EXPECT_EQ(static_cast<double>(fs::file_size(storeFile())), valueOf(samples, "tarncascade_store_size_bytes"));
    EXPECT_EQ(4, valueOf(samples, "tarncascade_store_accounts"));
    const double changed = valueOf(samples, "tarncascade_store_last_change_timestamp_seconds");
    EXPECT_LE(std::abs(changed - static_cast<double>(std::time(nullptr))), 120) << changed;

    EXPECT_EQ(2, valueOf(samples, "tarncascade_feature_accounts", {{"feature", "A:1"}}));
    EXPECT_EQ(3, valueOf(samples, "tarncascade_feature_checkouts", {{"feature", "A:1"}}));
    EXPECT_EQ(2, valueOf(samples, "tarncascade_feature_processes", {{"feature", "A:1"}, {"state", "running"}}));
    EXPECT_EQ(1, valueOf(samples, "tarncascade_feature_processes", {{"feature", "A:1"}, {"state", "ended"}}));
    EXPECT_EQ(2, valueOf(samples, "tarncascade_feature_borrows", {{"feature", "B"}}));
    EXPECT_EQ(0, valueOf(samples, "tarncascade_feature_borrows", {{"feature", "Old"}}));
    EXPECT_EQ(1, valueOf(samples, "tarncascade_feature_checkouts", {{"feature", "C"}}));

    // No account is named unless asked for.
    for (const Sample& sample : samples) EXPECT_EQ(0u, sample.labels.count("account")) << sample.name;
    for (const char* account : {"alice", "bob", "carol", "dave"})
        EXPECT_EQ(std::string::npos, metrics.out.find(account)) << account;

    ProgramResult perUser = tool({"metrics", "--per-user"});
    ASSERT_EQ(0, perUser.exitCode);
    const std::vector<Sample> withAccounts = metricsOf(perUser.out);
    EXPECT_EQ(2, valueOf(withAccounts, "tarncascade_account_checkouts", {{"account", "alice"}, {"feature", "A:1"}}));
    EXPECT_EQ(1, valueOf(withAccounts, "tarncascade_account_checkouts", {{"account", "bob"}, {"feature", "A:1"}}));
    EXPECT_EQ(1, valueOf(withAccounts, "tarncascade_account_borrows", {{"account", "carol"}, {"feature", "B"}}));
    EXPECT_EQ(0, valueOf(withAccounts, "tarncascade_account_borrows", {{"account", "dave"}, {"feature", "B"}}));
    for (const Sample& sample : withAccounts) EXPECT_EQ(1u, SERIES_NAMES.count(sample.name)) << sample.name;
}

// Feature keys and account names that would break a careless writer of the
// format: end the label's quotes, end the line and start a series of their
// own, or carry bytes that are not UTF-8.
struct HostileName {
    std::string stored;    // as the store holds it
    std::string label;     // the label value as a reader of the format decodes it
};

const std::vector<HostileName> HOSTILE_NAMES = {
    {"Pro:1", "Pro:1"},
    {"quote\"d", "quote\"d"},
    {"back\\slash\\", "back\\slash\\"},
    {"x\"} 1\ntarncascade_injected{feature=\"y\"} 99\n# TYPE z gauge", "x\"} 1\ntarncascade_injected{feature=\"y\"} 99\n# TYPE z gauge"},
    {"bad\xff\xfe", "bad" + REPLACEMENT + REPLACEMENT},
    {"esc\x1b[2J", "esc" + REPLACEMENT + "[2J"},
    {"Z\xc3\xa4hler\xe2\x82\xac", "Z\xc3\xa4hler\xe2\x82\xac"},
};

class ToolMetricsFormatTest : public ToolUsageTest {
protected:
    // Each hostile name as a feature key held by an account of the next
    // hostile name: every name stands in both kinds of label.
    void prepareHostileStore()
    {
        for (std::size_t i = 0; i < HOSTILE_NAMES.size(); ++i) {
            const std::string& account = HOSTILE_NAMES[(i + 1) % HOSTILE_NAMES.size()].stored;
            ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo(HOSTILE_NAMES[i].stored.c_str(), account.c_str(),
                                                                  mSelf.c_str(), "1"));
        }
    }

    // The store's own reading of each name, which the metrics must carry:
    // what show --json gives back for it.
    void expectEveryNameOnce(const std::vector<Sample>& samples)
    {
        std::set<std::string> features, accounts;
        std::set<std::pair<std::string, std::map<std::string, std::string>>> series;
        for (const Sample& sample : samples) {
            EXPECT_EQ(1u, SERIES_NAMES.count(sample.name)) << "a series of its own: " << sample.name;
            EXPECT_TRUE(series.insert({sample.name, sample.labels}).second) << "twice: " << sample.name;
            if (sample.labels.count("feature")) features.insert(sample.labels.at("feature"));
            if (sample.labels.count("account")) accounts.insert(sample.labels.at("account"));
        }
        std::set<std::string> expected;
        for (const HostileName& name : HOSTILE_NAMES) expected.insert(name.label);
        EXPECT_EQ(expected, features);
        EXPECT_EQ(expected, accounts);
        for (const HostileName& name : HOSTILE_NAMES)
            EXPECT_EQ(1, valueOf(samples, "tarncascade_feature_checkouts", {{"feature", name.label}})) << name.label;
    }
};

TEST_F(ToolMetricsFormatTest, HostileNamesStayInsideTheirLabelValues)
{
    prepareHostileStore();
    ProgramResult metrics = tool({"metrics", "--per-user"});
    ASSERT_EQ(0, metrics.exitCode) << metrics.err;
    expectEveryNameOnce(metricsOf(metrics.out));
}

// Two names that differ only in bytes outside UTF-8 both read "a\ufffd"
// (or "b\ufffd") in a label value: their series is one, and their counts
// are summed, never one of them kept for both.
TEST_F(ToolMetricsFormatTest, KeysThatReadAlikeOnceMadeValidAreOneSeries)
{
    struct Case {
        const char* name;
        const char* firstKey;
        const char* firstAccount;
        const char* secondKey;
        const char* secondAccount;
        const char* family;   // the series of the two
        std::map<std::string, std::string> labels;
    };
    const Case cases[] = {
        {"keys, of two accounts", "a\x80", "alice", "a\x81", "bob", "tarncascade_feature_checkouts",
         {{"feature", "a" + REPLACEMENT}}},
        {"accounts, of one key", "K", "b\x80", "K", "b\x81", "tarncascade_account_checkouts",
         {{"account", "b" + REPLACEMENT}, {"feature", "K"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(storeFile().c_str());
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo(c.firstKey, c.firstAccount, mSelf.c_str(), "1"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo(c.secondKey, c.secondAccount, mSelf.c_str(), "2"));
        ProgramResult metrics = tool({"metrics", "--per-user"});
        ASSERT_EQ(0, metrics.exitCode);
        const std::vector<Sample> samples = metricsOf(metrics.out);
        EXPECT_EQ(3, valueOf(samples, c.family, c.labels)) << metrics.out;
        EXPECT_EQ(1u, occurrences(metrics.out, std::string(c.family) + "{")) << metrics.out;
    }
    // The two keys' accounts are counted once each.
    std::remove(storeFile().c_str());
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("a\x80", "alice", mSelf.c_str(), "1"));
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("a\x81", "bob", mSelf.c_str(), "2"));
    EXPECT_EQ(2, valueOf(metricsOf(tool({"metrics"}).out), "tarncascade_feature_accounts",
                         {{"feature", "a" + REPLACEMENT}}));
}

#if !defined(_WIN32)
// The Python parser of the format and promtool are Linux programs: the
// Windows build checks the format with readMetrics alone.
std::string sourceFile(const char* relative) { return std::string(TARN_TEST_SOURCE_DIR) + "/" + relative; }

// The samples as the metrics reader printed them, one JSON object a line.
std::vector<Sample> readerSamples(const std::string& printed)
{
    std::vector<Sample> samples;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        JsonValue value;
        std::string error;
        if (!tarn::test::parseJson(line, value, error)) {
            ADD_FAILURE() << error << ": " << line;
            continue;
        }
        Sample sample;
        sample.name = value["name"].text;
        sample.value = value["value"].number;
        for (const auto& label : value["labels"].members) sample.labels[label.first] = label.second.text;
        samples.push_back(sample);
    }
    return samples;
}

TEST_F(ToolMetricsFormatTest, ThePythonClientsParserReadsEveryNameBack)
{
    prepareHostileStore();
    const std::string file = storeFolder() + "hostile.prom";
    ProgramResult metrics = tool({"metrics", "--per-user", "--output", file});
    ASSERT_EQ(0, metrics.exitCode) << metrics.err;
    ProgramResult parsed = tarn::test::runProgram(sourceFile("support/metrics_reader.py"), {"parse", file});
    if (parsed.exitCode == 77) GTEST_SKIP() << parsed.out;
    ASSERT_EQ(0, parsed.exitCode) << parsed.out << parsed.err;
    expectEveryNameOnce(readerSamples(parsed.out));
}

TEST_F(ToolMetricsFormatTest, PromtoolChecksTheMetricsClean)
{
    if (!fs::exists("/usr/bin/promtool"))
        GTEST_SKIP() << "promtool is not installed (Debian's prometheus package, which this machine may lack)";
    prepareHostileStore();
    const std::string file = storeFolder() + "hostile.prom";
    ASSERT_EQ(0, tool({"metrics", "--per-user", "--output", file}).exitCode);
    ProgramResult check = tarn::test::runProgram("/bin/sh", {"-c", "exec /usr/bin/promtool check metrics < \"$0\"", file});
    EXPECT_EQ(0, check.exitCode) << check.out << check.err;
}

TEST_F(ToolUsageTest, TheNodeExporterServesTheMetricsWrittenIntoItsTextfileFolder)
{
    const char* exporter = "/usr/bin/prometheus-node-exporter";
    if (!fs::exists(exporter)) GTEST_SKIP() << "prometheus-node-exporter is not installed";
    prepareFourAccounts();
    tarn::test::TempFolder textfiles;
    const std::string file = textfiles.path() + "tarncascade.prom";
    ProgramResult written = tool({"metrics", "--output", file});
    ASSERT_EQ(0, written.exitCode) << written.err;

    ProgramResult served =
        tarn::test::runProgram(sourceFile("support/metrics_reader.py"), {"node-exporter", exporter, textfiles.path()});
    if (served.exitCode == 77) GTEST_SKIP() << served.out;
    ASSERT_EQ(0, served.exitCode) << served.out << served.err;
    const std::vector<Sample> samples = readerSamples(served.out);

    EXPECT_EQ(0, valueOf(samples, "node_textfile_scrape_error"));
    EXPECT_EQ(1, valueOf(samples, "tarncascade_store_state", {{"state", "valid"}}));
    EXPECT_EQ(4, valueOf(samples, "tarncascade_store_accounts"));
    EXPECT_EQ(2, valueOf(samples, "tarncascade_feature_accounts", {{"feature", "A:1"}}));
    EXPECT_EQ(3, valueOf(samples, "tarncascade_feature_checkouts", {{"feature", "A:1"}}));
    EXPECT_EQ(1, valueOf(samples, "tarncascade_feature_processes", {{"feature", "A:1"}, {"state", "ended"}}));
    EXPECT_EQ(2, valueOf(samples, "tarncascade_feature_borrows", {{"feature", "B"}}));
    // Every series of the file is served, and none more of ours.
    std::set<std::pair<std::string, std::map<std::string, std::string>>> ours, theirs;
    for (const Sample& sample : metricsOf(tool({"metrics"}).out)) ours.insert({sample.name, sample.labels});
    for (const Sample& sample : samples)
        if (sample.name.compare(0, 12, "tarncascade_") == 0) theirs.insert({sample.name, sample.labels});
    EXPECT_EQ(ours, theirs);
}
#endif

// The file is replaced whole, named by a path or, from its folder, by its
// bare name (whose folder is the working one).
TEST_F(ToolUsageTest, MetricsOutputReplacesTheFileWholeAndLeavesNothingElse)
{
    prepareFourAccounts();
    const std::string expected = tool({"metrics"}).out;
    for (const bool bareName : {false, true}) {
        SCOPED_TRACE(bareName ? "a bare name, in the working folder" : "a path");
        tarn::test::TempFolder textfiles;
        const std::string file = textfiles.path() + "tarncascade.prom";
        writeFile(file, "an older version\n");

        const fs::path working = fs::current_path();
        if (bareName) fs::current_path(textfiles.path());
        ProgramResult written = tool({"metrics", "--output", bareName ? "tarncascade.prom" : file});
        fs::current_path(working);
        ASSERT_EQ(0, written.exitCode) << written.err;
        EXPECT_EQ("", written.out);
        EXPECT_EQ(expected, readFile(file));
        std::vector<std::string> names;
        ASSERT_EQ(tarn::os::OK, tarn::os::listFolder(textfiles.path(), names));
        EXPECT_EQ(std::vector<std::string>{"tarncascade.prom"}, names);
#if !defined(_WIN32)
        // The node exporter reads it under an account of its own.
        EXPECT_EQ(0644, tarn::os::filePermissions(file));
#endif
    }
}

TEST_F(ToolUsageTest, MetricsOutputThatCannotBeWrittenFailsAndLeavesNoTemporaryFile)
{
    prepareFourAccounts();
    tarn::test::TempFolder textfiles;
    const std::string separator(1, tarn::os::pathSeparator());
    const std::string aFolder = textfiles.path() + "taken";
    fs::create_directory(aFolder);
    writeFile(aFolder + separator + "kept", "x");
    for (const std::string& target : {textfiles.path() + "missing" + separator + "tarncascade.prom", aFolder}) {
        ProgramResult result = tool({"metrics", "--output", target});
        EXPECT_EQ(1, result.exitCode) << target;
        EXPECT_EQ(0u, result.err.find("tarncascade: cannot write " + target + ": ")) << result.err;
        EXPECT_EQ("", result.out);
    }
    std::vector<std::string> names;
    ASSERT_EQ(tarn::os::OK, tarn::os::listFolder(textfiles.path(), names));
    EXPECT_EQ(std::vector<std::string>{"taken"}, names);
    EXPECT_EQ("x", readFile(aFolder + separator + "kept"));
}

// ---- watch, into a log

// The blocks of watch's log, each without its heading line.
std::vector<std::string> logBlocks(const std::string& log)
{
    std::vector<std::string> blocks;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 5, "---- ") == 0) blocks.emplace_back();
        else if (!blocks.empty()) blocks.back() += line + "\n";
    }
    return blocks;
}

struct WatchView {
    const char* name;
    std::vector<std::string> options;
    const char* heading;   // a heading of the view's table
};

void PrintTo(const WatchView& view, std::ostream* out) { *out << view.name; }

class ToolWatchLogTest : public ToolUsageTest, public ::testing::WithParamInterface<WatchView> {};

TEST_P(ToolWatchLogTest, EachNewStateIsLoggedOnceAsOtherProcessesChangeTheStore)
{
    const WatchView& view = GetParam();
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("A:1", "alice", mSelf.c_str(), "1"));
    // A look every minute: what is seen sooner came by the folder's notification.
    std::vector<std::string> arguments = {"--store", storeFolder(), "watch", "--interval", "60"};
    arguments.insert(arguments.end(), view.options.begin(), view.options.end());
    tarn::test::BackgroundProgram watch(TOOL, arguments);
    auto logged = [&](std::size_t blocks, const std::string& fragment) {
        return waitUntil([&] {
            const std::vector<std::string> seen = logBlocks(watch.outputSoFar());
            return seen.size() >= blocks && seen[blocks - 1].find(fragment) != std::string::npos;
        });
    };
    ASSERT_TRUE(logged(1, "A:1")) << watch.outputSoFar();

    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("B:2", "bob", mSelf.c_str(), "1"));
    ASSERT_TRUE(logged(2, "B:2")) << watch.outputSoFar();

    // A store that becomes unusable is shown as its state, and watching goes on.
    const std::string valid = readFile(storeFile());
    replaceWith(storeFile(), valid + "12345");
    ASSERT_TRUE(logged(3, "malformed ciphertext")) << watch.outputSoFar();
    replaceWith(storeFile(), valid);
    ASSERT_TRUE(logged(4, "B:2")) << watch.outputSoFar();

    watch.signal(SIGINT);
    ProgramResult result = watch.wait();
    EXPECT_EQ(0, result.exitCode) << result.err;
    const std::vector<std::string> blocks = logBlocks(result.out);
    ASSERT_EQ(4u, blocks.size()) << "each state once:\n" << result.out;
    for (const std::string& block : {blocks[0], blocks[1], blocks[3]}) {
        EXPECT_NE(block.find(view.heading), std::string::npos) << block;
        EXPECT_EQ(0u, block.find("Store file last changed ")) << block;
    }
    EXPECT_EQ(std::string::npos, blocks[0].find("B:2"));
    EXPECT_NE(blocks[2].find(storeFile() + ": malformed ciphertext (CASCADE_OPEN_ERROR)"), std::string::npos)
        << blocks[2];
    EXPECT_EQ(std::string::npos, result.out.find('\x1b')) << "no terminal controls in a log";
}

INSTANTIATE_TEST_SUITE_P(Views, ToolWatchLogTest,
                         ::testing::Values(WatchView{"Show", {}, "PROCESSES"},
                                           WatchView{"Usage", {"--usage"}, "ACCOUNTS"}),
                         tarn::test::CaseName());

struct WatchInterval {
    const char* name;
    const char* seconds;
};

void PrintTo(const WatchInterval& interval, std::ostream* out) { *out << interval.name; }

class ToolWatchLaterFolderTest : public ToolUsageTest, public ::testing::WithParamInterface<WatchInterval> {};

// With a long interval, what is seen within the test's wait came by a
// notification: the folder's making is watched for from the folder above.
TEST_P(ToolWatchLaterFolderTest, WatchOfAFolderNotYetMadeShowsTheStoreOnceItIsThere)
{
    const std::string separator(1, tarn::os::pathSeparator());
    const std::string later = storeFolder() + "later" + separator + "deeper" + separator;
    tarn::test::BackgroundProgram watch(TOOL, {"--store", later, "watch", "--interval", GetParam().seconds});
    ASSERT_TRUE(waitUntil([&] { return watch.outputSoFar().find("absent, nothing recorded") != std::string::npos; }))
        << watch.outputSoFar();

    moveStoreTo(later);
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("Late:1", "alice", mSelf.c_str(), "1"));
    ASSERT_TRUE(waitUntil([&] { return watch.outputSoFar().find("Late:1") != std::string::npos; }))
        << watch.outputSoFar();
    watch.signal(SIGINT);
    EXPECT_EQ(0, watch.wait().exitCode);
}

INSTANTIATE_TEST_SUITE_P(Intervals, ToolWatchLaterFolderTest,
                         ::testing::Values(WatchInterval{"Short", "0.2"}, WatchInterval{"Long", "600"}),
                         tarn::test::CaseName());

#if defined(__linux__)
// The processor time the process has used so far, in seconds (/proc gives
// it in USER_HZ, a hundredth of a second on Linux).
double processorSeconds(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::string> fields = words(text.substr(text.rfind(')') + 1));
    if (fields.size() < 13) return -1;
    return (std::stod(fields[11]) + std::stod(fields[12])) / 100.0;
}

// A file that is no store, touched without end by another process, costs
// a watch a small part of one processor: it is read again at a
// notification only when it is another file, or its size or its time (in
// the seconds watch shows) changed.
TEST_F(ToolUsageTest, WatchOfAnUnusableFileTouchedWithoutEndStaysNearlyIdle)
{
    std::string junk(32u << 20, '\0');
    std::mt19937 random(7);
    for (char& byte : junk) byte = static_cast<char>(random());
    writeFile(storeFile(), junk);
    tarn::test::BackgroundProgram watch(TOOL, {"--store", storeFolder(), "watch", "--interval", "60"});
    ASSERT_TRUE(waitUntil([&] { return watch.outputSoFar().find("CASCADE_OPEN_ERROR") != std::string::npos; }))
        << watch.outputSoFar();
    const double before = processorSeconds(watch.pid());
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(3);
    // As touch does: a new time, and an open for writing that the folder's
    // watch reports when it is closed.
    while (std::chrono::steady_clock::now() < end) {
        fs::last_write_time(storeFile(), fs::file_time_type::clock::now());
        std::ofstream(storeFile(), std::ios::binary | std::ios::app);
    }
    const double used = processorSeconds(watch.pid()) - before;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    watch.signal(SIGINT);
    EXPECT_EQ(0, watch.wait().exitCode);
    ASSERT_GE(before, 0.0);
    std::cout << "watch used " << used << " s of processor time in " << elapsed << " s of touching\n";
    EXPECT_LT(used, 0.25 * elapsed) << "a processor time of " << used << " s in " << elapsed << " s";
}
#endif

#if !defined(_WIN32)
// ---- watch, in a real terminal: tmux

// A tmux server of the test's own (its socket in the test's folder), ended on destruction.
class Tmux {
public:
    explicit Tmux(const std::string& folder) : mSocket(folder + "tmux.socket") {}
    ~Tmux() { run({"kill-server"}); }
    ProgramResult run(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), {"-S", mSocket});
        return tarn::test::runProgram("/usr/bin/tmux", arguments);
    }
    // The pane's screen as text.
    std::string screen() const { return run({"capture-pane", "-p", "-t", "watch"}).out; }

private:
    std::string mSocket;
};

struct EndingKey {
    const char* name;
    const char* keys;   // as tmux send-keys names them
};

void PrintTo(const EndingKey& key, std::ostream* out) { *out << key.name; }

class ToolWatchTerminalTest : public ToolUsageTest, public ::testing::WithParamInterface<EndingKey> {};

TEST_P(ToolWatchTerminalTest, RedrawsInPlaceEndsOnTheKeyAndRestoresTheTerminal)
{
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("A:1", "alice", mSelf.c_str(), "1"));
    const std::string folder = storeFolder();
    // The shell notes the terminal's settings before and after, and the exit status.
    const std::string script = "echo before-watch; stty -g > '" + folder + "before'; '" + TOOL + "' --store '" +
                               folder + "' watch --interval 60; echo \"watch-ended $?\"; stty -g > '" + folder +
                               "after'; exec sleep 120";
    Tmux tmux(folder);
    ProgramResult started =
        tmux.run({"new-session", "-d", "-s", "watch", "-x", "100", "-y", "30", "/bin/sh", "-c", script});
    ASSERT_EQ(0, started.exitCode) << started.err;
    ASSERT_TRUE(waitUntil([&] { return tmux.screen().find("alice  A:1") != std::string::npos; })) << tmux.screen();
    const std::string first = tmux.screen();
    EXPECT_EQ(0u, first.find("tarncascade watch: ")) << first;
    EXPECT_EQ(std::string::npos, first.find("before-watch")) << "drawn on a screen of its own:\n" << first;

    // Another process changes the store: the screen is redrawn in place.
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetCheckoutInfo("B:2", "bob", mSelf.c_str(), "3"));
    ASSERT_TRUE(waitUntil([&] { return tmux.screen().find("bob    B:2") != std::string::npos; })) << tmux.screen();
    const std::string second = tmux.screen();
    EXPECT_EQ(1u, occurrences(second, "tarncascade watch: ")) << second;
    EXPECT_EQ(1u, occurrences(second, "alice  A:1")) << second;
    std::cout << "The screen of watch in tmux:\n" << second.substr(0, second.find_last_not_of('\n') + 1) << "\n";

    tmux.run({"send-keys", "-t", "watch", GetParam().keys});
    ASSERT_TRUE(waitUntil([&] { return fileExists(folder + "after"); })) << tmux.screen();
    ASSERT_TRUE(waitUntil([&] { return tmux.screen().find("watch-ended") != std::string::npos; }));
    const std::string after = tmux.screen();
    EXPECT_NE(after.find("watch-ended 0"), std::string::npos) << after;
    // The screen as it was before, and the terminal's settings as they were.
    EXPECT_NE(after.find("before-watch"), std::string::npos) << after;
    EXPECT_EQ(std::string::npos, after.find("tarncascade watch: ")) << after;
    EXPECT_EQ(readFile(folder + "before"), readFile(folder + "after"));
    EXPECT_FALSE(readFile(folder + "before").empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, ToolWatchTerminalTest,
                         ::testing::Values(EndingKey{"Q", "q"}, EndingKey{"ControlC", "C-c"}),
                         tarn::test::CaseName());

// The pane's lines, the empty ones at the end left out.
std::vector<std::string> screenLines(const std::string& screen)
{
    std::vector<std::string> lines;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) lines.pop_back();
    return lines;
}

TEST_F(ToolUsageTest, WatchFitsASmallScreenAndIsRedrawnWhenItIsResized)
{
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    // Twenty rows of checkouts, in a window of 10 rows.
    for (int key = 10; key < 30; ++key)
        ASSERT_EQ(CASCADE_SUCCESS,
                  tarncascadeSetCheckoutInfo(("K" + std::to_string(key)).c_str(), "alice", mSelf.c_str(), "1"));
    const std::string folder = storeFolder();
    const std::string script =
        "'" + std::string(TOOL) + "' --store '" + folder + "' watch --interval 600; exec sleep 120";
    Tmux tmux(folder);
    ProgramResult started =
        tmux.run({"new-session", "-d", "-s", "watch", "-x", "100", "-y", "10", "/bin/sh", "-c", script});
    ASSERT_EQ(0, started.exitCode) << started.err;
    ASSERT_TRUE(waitUntil([&] { return tmux.screen().find("not shown") != std::string::npos; })) << tmux.screen();
    // The pane's height as tmux gives it (a status line of a configuration may take a row).
    const int rows = std::stoi(tmux.run({"display-message", "-p", "-t", "watch", "#{pane_height}"}).out);
    const std::vector<std::string> small = screenLines(tmux.screen());
    ASSERT_EQ(static_cast<std::size_t>(rows), small.size()) << tmux.screen();
    EXPECT_EQ(0u, small.front().find("tarncascade watch: ")) << tmux.screen();
    EXPECT_NE(small.front().find("q or Ctrl-C ends"), std::string::npos) << tmux.screen();
    EXPECT_EQ(0u, small.back().find("... ")) << tmux.screen();
    // The lines above the last, and the ones it counts, are the whole state.
    ProgramResult shown = tool({"show"});
    std::size_t stateLines = 1;   // the line of the store file's time
    for (char c : shown.out) stateLines += c == '\n' ? 1 : 0;
    const std::size_t hidden = stateLines - (small.size() - 3);
    const std::string note = "... " + std::to_string(hidden) + " more lines not shown: the screen has " +
                             std::to_string(rows) + " rows";
    EXPECT_EQ(note, small.back().substr(0, small.back().find_last_not_of(' ') + 1))
        << tmux.screen();

    // A taller pane shows the whole listing at once, with no change of the store.
    ASSERT_EQ(0, tmux.run({"resize-window", "-t", "watch", "-x", "100", "-y", "40"}).exitCode);
    ASSERT_TRUE(waitUntil([&] { return tmux.screen().find("K29") != std::string::npos; })) << tmux.screen();
    const std::string tall = tmux.screen();
    EXPECT_EQ(0u, tall.find("tarncascade watch: ")) << tall;
    EXPECT_EQ(std::string::npos, tall.find("not shown")) << tall;
    EXPECT_NE(tall.find("K10"), std::string::npos) << tall;
}
#endif


// ---- every output that prints a stored name, against one table of hostile characters

// A character a terminal acts on, or one that shows as nothing or reorders
// the text around it: a C0 or C1 control, DEL, a format character (Unicode's
// category Cf, the bidirectional controls among them), or a line or
// paragraph separator.
const struct HostileCharacter {
    const char* label;
    unsigned long code;
} HOSTILE_CHARACTERS[] = {
    {"BEL", 0x07},
    {"ESC", 0x1b},
    {"DEL", 0x7f},
    {"NEL (C1)", 0x85},
    {"CSI (C1)", 0x9b},
    {"ST (C1)", 0x9c},
    {"OSC (C1)", 0x9d},
    {"soft hyphen", 0xad},
    {"Arabic number sign", 0x600},
    {"Arabic letter mark", 0x61c},
    {"Mongolian vowel separator", 0x180e},
    {"zero-width space", 0x200b},
    {"zero-width non-joiner", 0x200c},
    {"zero-width joiner", 0x200d},
    {"left-to-right mark", 0x200e},
    {"right-to-left mark", 0x200f},
    {"line separator", 0x2028},
    {"paragraph separator", 0x2029},
    {"left-to-right embedding", 0x202a},
    {"right-to-left override", 0x202e},
    {"word joiner", 0x2060},
    {"invisible plus", 0x2064},
    {"left-to-right isolate", 0x2066},
    {"pop directional isolate", 0x2069},
    {"byte-order mark", 0xfeff},
    {"interlinear annotation anchor", 0xfff9},
    {"Kaithi number sign", 0x110bd},
    {"musical symbol begin beam", 0x1d173},
    {"language tag", 0xe0001},
    {"tag latin capital A", 0xe0041},
};

std::string utf8Of(unsigned long code) { return tarn::test::utf8Of(static_cast<unsigned>(code)); }

std::string formatted(const char* format, unsigned long code)
{
    char text[24];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(code));
    return text;
}

// The ways an output may write the character instead of itself.
std::string textEscape(unsigned long code)
{
    return formatted(code < 0x80 ? "\\x%02x" : code < 0x10000 ? "\\u%04x" : "\\U%08x", code);
}
std::string jsonEscape(unsigned long code)
{
    if (code < 0x10000) return formatted("\\u%04x", code);
    const unsigned long offset = code - 0x10000;
    return formatted("\\u%04x", 0xd800 + (offset >> 10)) + formatted("\\u%04x", 0xdc00 + (offset & 0x3ff));
}
std::string characterReference(unsigned long code) { return formatted("&#x%x;", code); }

// One output of the tool: where in it a name stands, and how it must stand.
struct NameOutput {
    const char* name;
    std::string text;                          // what the command wrote, files included
    std::function<std::string(unsigned long)> shownAs;
};

// The text with each hexadecimal character reference in one form ("&#x7;"
// for "&#x07;" and "&#X07;"), so that a reference is found whatever form the
// document's writer chose.
std::string normalisedReferences(const std::string& text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at + 3;
        if (text.compare(at, 2, "&#") == 0 && at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X')) {
            while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
            if (end < text.size() && text[end] == ';' && end > at + 3) {
                out += formatted("&#x%x;", std::stoul(text.substr(at + 3, end - at - 3), nullptr, 16));
                at = end + 1;
                continue;
            }
        }
        out += text[at++];
    }
    return out;
}

// Every output that prints a stored name (show, its JSON, usage, verify's
// notes, dump, the metrics' labels, watch's log and its terminal form)
// writes each hostile character in its escaped or replaced form, never as
// itself, so that no stored name drives a screen or passes for another.
// Each name is "u<row>" or "f<row>" with the character between its row and
// a closing "x"; the test prints the table of outputs and characters.
TEST_F(ToolUsageTest, EveryOutputOfAStoredNameEscapesEveryHostileCharacter)
{
    const std::size_t count = sizeof HOSTILE_CHARACTERS / sizeof HOSTILE_CHARACTERS[0];
    typedef std::function<std::string(std::size_t, const std::string&)> Naming;
    const Naming user = [](std::size_t row, const std::string& middle) { return "u" + std::to_string(row) + middle + "x"; };
    const Naming feature = [](std::size_t row, const std::string& middle) {
        return "f" + std::to_string(row) + middle + "x";
    };
    std::string verifyDocument = "<USERS>";
    for (std::size_t row = 0; row < count; ++row) {
        const std::string raw = utf8Of(HOSTILE_CHARACTERS[row].code);
        ASSERT_EQ(CASCADE_SUCCESS,
                  tarncascadeSetCheckoutInfo((feature(row, raw) + ":1").c_str(), user(row, raw).c_str(), mSelf.c_str(), "1"));
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeSetBorrowInfo(feature(row, raw).c_str(), user(row, raw).c_str(), "4102444800"));
        // A user without its lists, which verify notes by name.
        verifyDocument += "<USER ID=\"" + user(row, HOSTILE_CHARACTERS[row].code < 0x20 ? characterReference(HOSTILE_CHARACTERS[row].code) : raw) + "\"/>";
    }
    verifyDocument += "</USERS>";
    const std::string lastUser = "u" + std::to_string(count - 1);

    std::vector<NameOutput> outputs = {
        {"show", tool({"show"}).out, textEscape},
        {"show --json", tool({"show", "--json"}).out, jsonEscape},
        {"usage", tool({"usage"}).out, textEscape},
        {"dump", tool({"dump"}).out, characterReference},
        {"metrics --per-user", tool({"metrics", "--per-user"}).out, [](unsigned long) { return REPLACEMENT; }},
    };
    const std::string prom = storeFolder() + "store.prom";
    ASSERT_EQ(0, tool({"metrics", "--per-user", "--output", prom}).exitCode);
    outputs.push_back({"metrics --output", readFile(prom), [](unsigned long) { return REPLACEMENT; }});
    {
        tarn::test::BackgroundProgram watch(TOOL, {"--store", storeFolder(), "watch", "--interval", "60"});
        EXPECT_TRUE(waitUntil([&] { return watch.outputSoFar().find(lastUser) != std::string::npos; }));
        watch.signal(SIGINT);
        outputs.push_back({"watch (log)", watch.wait().out, textEscape});
    }
    {
        tarn::test::BackgroundProgram watch(TOOL, {"--store", storeFolder(), "watch", "--usage", "--interval", "60"});
        EXPECT_TRUE(waitUntil([&] { return watch.outputSoFar().find("f" + std::to_string(count - 1)) != std::string::npos; }));
        watch.signal(SIGINT);
        outputs.push_back({"watch --usage (log)", watch.wait().out, textEscape});
    }
#if !defined(_WIN32)
    if (fs::exists("/usr/bin/tmux")) {
        // What watch writes to a real terminal, byte for byte (tmux's pipe of
        // the pane), the watch started once the pipe is there.
        const std::string folder = storeFolder();
        const std::string script = "while [ ! -e '" + folder + "go' ]; do sleep 0.05; done; exec '" + TOOL +
                                   "' --store '" + folder + "' watch --interval 60";
        Tmux tmux(folder);
        ASSERT_EQ(0, tmux.run({"new-session", "-d", "-s", "watch", "-x", "200", "-y", "150", "/bin/sh", "-c", script})
                         .exitCode);
        ASSERT_EQ(0, tmux.run({"pipe-pane", "-t", "watch", "-o", "cat > '" + folder + "terminal'"}).exitCode);
        writeFile(folder + "go", "");
        EXPECT_TRUE(waitUntil([&] { return readFile(folder + "terminal").find(lastUser) != std::string::npos; }));
        tmux.run({"send-keys", "-t", "watch", "q"});
        outputs.push_back({"watch (terminal)", readFile(folder + "terminal"), textEscape});
    } else {
        std::cout << "[ SKIPPED  ] watch (terminal): tmux is not installed\n";
    }
#endif
    replaceWith(storeFile(), sealForStore(verifyDocument));
    outputs.push_back({"verify", tool({"verify"}).out, textEscape});

    std::ostringstream table;
    table << "| character |";
    for (const NameOutput& output : outputs) table << " " << output.name << " |";
    table << "\n|---|";
    for (std::size_t column = 0; column < outputs.size(); ++column) table << "---|";
    table << "\n";
    for (std::size_t row = 0; row < count; ++row) {
        const HostileCharacter& hostile = HOSTILE_CHARACTERS[row];
        SCOPED_TRACE(hostile.label);
        const std::string raw = utf8Of(hostile.code);
        table << "| " << hostile.label << " " << formatted("U+%04X", hostile.code) << " |";
        for (const NameOutput& output : outputs) {
            SCOPED_TRACE(output.name);
            const std::string shown = output.shownAs(hostile.code);
            // The dumped document keeps the references the store wrote for C0 controls.
            const std::string text =
                std::string(output.name) == "dump" ? normalisedReferences(output.text) : output.text;
            bool named = false;
            for (const Naming& name : {user, feature}) {
                EXPECT_EQ(std::string::npos, text.find(name(row, raw))) << "written as itself";
                named = named || text.find(name(row, shown)) != std::string::npos;
            }
            EXPECT_TRUE(named) << "no name written with " << shown << " in:\n" << output.text;
            table << " `" << (shown == REPLACEMENT ? std::string("U+FFFD") : shown) << "` |";
        }
        table << "\n";
    }
    std::cout << "What each output writes of each hostile character:\n" << table.str();
}

} // namespace
