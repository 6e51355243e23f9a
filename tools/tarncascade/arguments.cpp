#include "arguments.h"

#include "commands.h"
#include "local_time.h"
#include "output.h"

#include <tarnutil/file_location.h>

#include <sstream>

namespace tool {

namespace {

// commandHelp adds this to commands whose operands include an optional version.
const char* const FEATURE_VERSION_NOTE =
    "The feature key is FEATURE, or FEATURE:VERSION when a version is given.\n";

// commandHelp adds this to the commands it lists by name.
const char* const ACCOUNT_NOTE =
    "Acts for the calling account and this command's own process, as a host\n"
    "program does through CTarnCascadeUtil. On a store file that no operation\n"
    "can use (malformed, not a document, unreadable: see 'tarncascade verify')\n"
    "it names the file's state after the status, prints no result and exits\n"
    "with its failure status.\n";

std::vector<CommandSpec> makeSpecs()
{
    std::vector<CommandSpec> specs = {
        {"show", runShow, 0,
         "", 0, 0, OPTION_JSON | OPTION_USER, 0, "[--user NAME] [--json]",
         "every user's checkouts and borrows",
         "Lists, for every user in the store (or only NAME), the checkouts (feature key,\n"
         "count, process ids and whether each process still runs) and the borrows\n"
         "(feature, expiry as local date and time, and whether it has passed).\n"
         "--json writes the same as one JSON object. Changes nothing.\n",
         nullptr},
        {"verify", runVerify, 0,
         "", 0, 0, OPTION_JSON, 0, "[--json]",
         "the store file's state, also as exit status",
         "Tells which state the store file is in, without changing or deleting it:\n"
         "  valid                      exit 0\n"
         "  absent                     exit 3  (nothing recorded yet)\n"
         "  fails the integrity check  exit 4  (the library deletes it at its next use)\n"
         "  malformed ciphertext       exit 5  (the library keeps it and cannot open it)\n"
         "  not a document             exit 6  (opens, but the text does not parse)\n"
         "  unreadable                 exit 7  (no permission, not a file, or too large)\n"
         "For a valid file it also names what the store's operations will trip over.\n",
         nullptr},
        {"dump", runDump, 0,
         "", 0, 0, 0, 0, "",
         "the opened document text",
         "Writes the store file's opened text (the XML document) to standard output.\n"
         "Changes nothing. A file that opens but does not parse is written too, with\n"
         "exit status 1.\n",
         nullptr},
        {"usage", runUsage, 0,
         "", 0, 0, OPTION_JSON, 0, "[--json]",
         "per feature: accounts, counts, processes, borrows",
         "Lists, per feature key in byte order, the accounts holding a checkout of it,\n"
         "the sum of their counts, the processes recorded for it (running and ended,\n"
         "as 'show' tells them apart) and its active borrows (how many, the earliest\n"
         "and the latest date), then a line of totals. --json writes the same as\n"
         "numbers. Changes nothing; an unusable store is named as 'show' names it,\n"
         "with exit status 1.\n",
         nullptr},
        {"watch", runWatch, 0,
         "", 0, 0, OPTION_INTERVAL | OPTION_USAGE, 0, "[--interval SECONDS] [--usage]",
         "show (or usage) again whenever the store changes",
         "Shows what 'show' shows (or 'usage', with --usage) and shows it again\n"
         "whenever the store file changes: at once when the folder's change\n"
         "notification tells (inotify, or a Windows change notification), and by a\n"
         "look every SECONDS (default 2, from 0.1), which also sees a process end and\n"
         "a folder that cannot be watched. On a terminal it redraws in place, fitted\n"
         "to the screen (the heading always at the top, a listing too long for it cut\n"
         "with a line saying how many lines are not shown, redrawn on a resize), and\n"
         "ends on q or Ctrl-C, leaving the terminal as it found it; otherwise it prints\n"
         "each new state once, as a block headed by its time, until interrupted. A\n"
         "store that becomes unusable is shown as its state, and watching goes on.\n",
         nullptr},
        {"metrics", runMetrics, 0,
         "", 0, 0, OPTION_OUTPUT | OPTION_PER_USER, 0, "[--output FILE] [--per-user]",
         "the store in the Prometheus text format",
         "Writes, in the Prometheus text exposition format, per feature key the\n"
         "accounts holding it, the summed count, the running and ended processes and\n"
         "the active borrows; the store file's state (one series per state, 1 for\n"
         "the current one), size and number of accounts, and the time it last\n"
         "changed. No account names unless --per-user. --output FILE writes the file\n"
         "whole (a temporary file in its folder, then a rename), as the node\n"
         "exporter's textfile collector needs. Exit status 1 when the store is\n"
         "unusable (the metrics say which state) or FILE cannot be written.\n",
         nullptr},
        {"checkout", runCheckout, COMMAND_FOR_ACCOUNT,
         "FEATURE [VERSION]", 1, 2, 0, 0, "FEATURE [VERSION]",
         "record a checkout by this command's process",
         "Records a checkout of the feature key by this command's process. The process\n"
         "ends right after, so the next clean-up drops the checkout again; 'hold'\n"
         "keeps one.\n",
         nullptr},
        {"checkin", runCheckin, COMMAND_FOR_ACCOUNT,
         "FEATURE [VERSION]", 1, 2, 0, 0, "FEATURE [VERSION]",
         "record a check-in by this command's process",
         "Records a check-in of the feature key: the count goes down by one and this\n"
         "process's ids leave the key; at count 0 the key is removed. This command's\n"
         "process holds no id of the key (its checkout's process has ended), so the\n"
         "count goes down and no id leaves: the ids of a running holder stay, and the\n"
         "clean-up keeps the key while one of them runs.\n",
         nullptr},
        {"borrow", runBorrow, COMMAND_FOR_ACCOUNT,
         "FEATURE", 1, 1, OPTION_UNTIL, OPTION_UNTIL, "FEATURE --until DATE",
         "record a borrow until a date",
         "Records that FEATURE is borrowed until DATE, local time, given as\n"
         "YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] (a blank may stand for the T): any\n"
         "date from 1970 to 9999 that this system's clock can represent.\n"
         "A date that has passed is recorded too; the next clean-up drops it.\n",
         nullptr},
        {"return", runReturn, COMMAND_FOR_ACCOUNT,
         "FEATURE", 1, 1, 0, 0, "FEATURE",
         "record the return of a borrowed feature",
         "Records the return of a borrowed feature. CASCADE_NOT_BORROWED when the\n"
         "account has no borrows at all.\n",
         nullptr},
        {"cleanup", runCleanup, COMMAND_FOR_ACCOUNT,
         "", 0, 0, 0, 0, "",
         "drop ended processes and passed borrows",
         "Runs the clean-up that the library runs on its timer: the account's borrows\n"
         "whose date has passed go, and so do the ids of processes that have ended,\n"
         "each lowering its key's count by one, but not below the number of the key's\n"
         "running processes (a key whose count reaches 0 goes with them).\n",
         nullptr},
        {"is-checked-out", runIsCheckedOut, COMMAND_FOR_ACCOUNT | COMMAND_ANSWERS_BY_STATUS,
         "FEATURE [VERSION]", 1, 2, 0, 0, "FEATURE [VERSION]",
         "whether the account holds a feature",
         "Runs the clean-up, then tells whether the account holds a checkout of the\n"
         "feature in any version (no VERSION) or of exactly FEATURE:VERSION.\n"
         "Prints yes or no; a borrow alone does not count. The exit status answers\n"
         "too, for scripts: 0 yes, 1 no, 8 the operation reported a failure status\n"
         "(printed) or the store file is unusable, 2 a usage error.\n",
         nullptr},
        {"candidates", runCandidates, COMMAND_FOR_ACCOUNT,
         "FEATURE VERSION", 2, 2, OPTION_GROUP | OPTION_HELD, OPTION_GROUP,
         "--group LIST [--held] FEATURE VERSION",
         "the cascade candidates of a request",
         "Prints the cascade candidates of the request FEATURE:VERSION in the group\n"
         "LIST (feature keys joined by ';', e.g. 'A:1;B:1;C:1'): the members from the\n"
         "requested key on, those the account holds (checked out or borrowed) first.\n"
         "--held prints only the members the account holds.\n",
         nullptr},
        {"hold", runHold, COMMAND_FOR_ACCOUNT,
         "FEATURE [VERSION]", 1, 2, 0, 0, "FEATURE [VERSION]",
         "check out, wait until interrupted, check in",
         "Checks the feature key out, holds it until interrupted (Ctrl-C, SIGTERM or\n"
         "SIGHUP), then checks it in: a stand-in host program for watching other\n"
         "processes and the clean-up at work.\n",
         nullptr},
        {"prepare-store", runPrepareStore, 0,
         "", 0, 0, OPTION_GROUP | OPTION_EVERYONE, 0, "[--group NAME | --everyone]",
         "create the store folder, for one group or every account",
         "Creates the store folder and the missing folders above it, as the library\n"
         "makes them before it writes its first store file: on Windows every account\n"
         "may create, replace and delete files in the store folder, and the files\n"
         "made there inherit that, every account may pass through a folder made\n"
         "above it, and no account but an administrator may remove either; on\n"
         "POSIX each gets mode 0770 whatever the umask, so only the accounts of the\n"
         "folder's group may use the store, and the command says so. A folder that\n"
         "is there is left as it was, and no store file is written. The Windows\n"
         "installer runs it for the machine's store folder.\n"
         "POSIX only, for a store that several accounts share:\n"
         "  --group NAME  the store folder gets the group NAME and mode 2770: every\n"
         "                account of the group may use the store, and the store file\n"
         "                and its lock file take the group (set-group-id). Folders\n"
         "                above it that this command makes get the group and mode\n"
         "                0750; one already there that the group cannot pass through\n"
         "                gets the search bit for its group, when that is NAME, or\n"
         "                for others (they may pass through, not list it).\n"
         "  --everyone    the store folder gets mode 0777, as the Debian package\n"
         "                makes the machine's store folder: every account may use\n"
         "                the store. Folders above it made get 0755, and one there\n"
         "                that others cannot pass through gets their search bit.\n"
         "                Never the sticky bit: it would forbid an account to\n"
         "                replace the store file another account wrote.\n"
         "Both change a store folder that is there already, and say what they\n"
         "changed. Exit status 1 when a folder cannot be made or changed\n"
         "(CASCADE_FILE_UNAVAILABLE: a file stands in the chain, or no permission).\n",
         "NAME"},
        {"demo", runDemo, COMMAND_OWN_STORE,
         "", 0, 0, 0, 0, "",
         "a short scripted tour in a temporary store",
         "Walks through a fresh temporary store, step by step: two processes check a\n"
         "feature out, a borrow, the candidates of a group before and after, a process\n"
         "that ends without checking in and the clean-up that drops it, and a damaged\n"
         "file found. The store lives in the system's temporary folder (or inside\n"
         "--store DIR) and is removed at the end.\n",
         nullptr},
    };
    return specs;
}

struct OptionName {
    const char* name;
    Option option;
    bool takesValue;
    // Used only in error messages, to say what kind of value is wanted.
    const char* valueName;
};

const OptionName OPTION_NAMES[] = {
    {"--store", OPTION_STORE, true, "DIR"},  {"--help", OPTION_HELP, false, ""},
    {"-h", OPTION_HELP, false, ""},          {"--json", OPTION_JSON, false, ""},
    {"--user", OPTION_USER, true, "NAME"},   {"--until", OPTION_UNTIL, true, "DATE"},
    {"--group", OPTION_GROUP, true, "LIST"}, {"--held", OPTION_HELD, false, ""},
    {"--everyone", OPTION_EVERYONE, false, ""},
    {"--interval", OPTION_INTERVAL, true, "SECONDS"}, {"--usage", OPTION_USAGE, false, ""},
    {"--output", OPTION_OUTPUT, true, "FILE"}, {"--per-user", OPTION_PER_USER, false, ""},
};

// Only the exact spelling matches; abbreviations such as "--js" are unknown. The pointer leads
// into the constant table and needs no release.
const OptionName* findOption(const std::string& name)
{
    for (const OptionName& candidate : OPTION_NAMES)
        if (name == candidate.name) return &candidate;
    return nullptr;
}

// Gives the long spelling for messages, since an option bit may have two names: the second
// character of "-h" is not a dash, so that row is passed over.
const char* optionName(Option option)
{
    for (const OptionName& candidate : OPTION_NAMES)
        if (candidate.option == option && candidate.name[1] == '-') return candidate.name;
    return "";
}

const CommandSpec* findCommand(const std::string& name)
{
    for (const CommandSpec& command : commandSpecs())
        if (name == command.name) return &command;
    return nullptr;
}

// Starts with a blank because it is appended to a finished message. Without a known command it
// points to the general help.
std::string hintFor(const CommandSpec* command)
{
    if (!command) return " (see 'tarncascade --help')";
    return std::string(" (see 'tarncascade ") + command->name + " --help')";
}

// Seconds as digits with an optional fraction ("2", "0.5"), from 0.1 to
// 86400, in whole milliseconds; false for anything else, `ms` then unchanged.
bool parseInterval(const std::string& text, int& ms)
{
    long long whole = 0, thousandths = 0;
    std::size_t at = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at < 6) whole = whole * 10 + (text[at++] - '0');
    if (at == 0) return false;
    if (at < text.size() && text[at] == '.') {
        ++at;
        long long scale = 100;
        const std::size_t digits = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            thousandths += (text[at++] - '0') * scale;
            scale /= 10;
        }
        if (at == digits) return false;
    }
    if (at != text.size()) return false;
    const long long total = whole * 1000 + thousandths;
    if (total < 100 || total > 86400LL * 1000) return false;
    ms = static_cast<int>(total);
    return true;
}

} // namespace

const std::vector<CommandSpec>& commandSpecs()
{
    // Built once, at the first call. Callers keep pointers to the elements, so the vector must
    // stay constant: growing it could move them.
    static const std::vector<CommandSpec> specs = makeSpecs();
    return specs;
}

int failureExitStatus(const CommandSpec& command)
{
    return (command.traits & COMMAND_ANSWERS_BY_STATUS) ? EXIT_QUERY_FAILURE_STATUS : EXIT_FAILURE_STATUS;
}

bool parseArguments(const std::vector<std::string>& arguments, Invocation& invocation, std::string& error)
{
    invocation = Invocation();
    bool operandsOnly = false;
    std::vector<std::string> words;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (operandsOnly || argument.size() < 2 || argument[0] != '-') {
            words.push_back(argument);
            continue;
        }
        if (argument == "--") {
            operandsOnly = true;
            continue;
        }
        std::string name = argument;
        std::string value;
        bool inlineValue = false;
        std::size_t equals = argument.find('=');
        if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            inlineValue = true;
        }
        const OptionName* option = findOption(name);
        const CommandSpec* soFar = words.empty() ? nullptr : findCommand(words.front());
        if (!option) {
            error = "unknown option '" + name + "'" + hintFor(soFar);
            return false;
        }
        // prepare-store's --group names one group, candidates' a list of keys.
        const char* valueName =
            option->option == OPTION_GROUP && soFar && soFar->groupValue ? soFar->groupValue : option->valueName;
        if (option->takesValue && !inlineValue) {
            if (i + 1 >= arguments.size()) {
                error = std::string("option ") + option->name + " needs a value " + valueName + hintFor(soFar);
                return false;
            }
            value = arguments[++i];
        } else if (!option->takesValue && inlineValue) {
            error = std::string("option ") + option->name + " takes no value" + hintFor(soFar);
            return false;
        }
        if ((invocation.given & option->option) && option->takesValue) {
            error = std::string("option ") + option->name + " is given twice" + hintFor(soFar);
            return false;
        }
        if (option->takesValue && value.empty()) {
            error = std::string("option ") + option->name + " needs a non-empty " + valueName + hintFor(soFar);
            return false;
        }
        invocation.given |= option->option;
        switch (option->option) {
        case OPTION_STORE: invocation.store = value; break;
        case OPTION_HELP: invocation.help = true; break;
        case OPTION_JSON: invocation.json = true; break;
        case OPTION_USER: invocation.user = value; break;
        case OPTION_UNTIL: invocation.until = value; break;
        case OPTION_GROUP: invocation.group = value; break;
        case OPTION_HELD: invocation.held = true; break;
        case OPTION_EVERYONE: invocation.everyone = true; break;
        case OPTION_INTERVAL: invocation.interval = value; break;
        case OPTION_USAGE: invocation.usage = true; break;
        case OPTION_OUTPUT: invocation.output = value; break;
        case OPTION_PER_USER: invocation.perUser = true; break;
        }
    }

    if (words.empty()) {
        if (invocation.help) return true;
        error = "no command given" + hintFor(nullptr);
        return false;
    }
    const CommandSpec* command = findCommand(words.front());
    if (!command) {
        error = "unknown command '" + words.front() + "'" + hintFor(nullptr);
        return false;
    }
    invocation.command = command;
    invocation.operands.assign(words.begin() + 1, words.end());
    if (invocation.help) return true;

    const unsigned accepted = command->options | OPTION_STORE | OPTION_HELP;
    for (unsigned bit = 1; bit <= OPTION_LAST; bit <<= 1) {
        if ((invocation.given & bit) && !(accepted & bit)) {
            error = std::string("option ") + optionName(static_cast<Option>(bit)) + " does not apply to '" +
                    command->name + "'" + hintFor(command);
            return false;
        }
        if ((command->requiredOptions & bit) && !(invocation.given & bit)) {
            error = std::string("'") + command->name + "' needs " + optionName(static_cast<Option>(bit)) +
                    hintFor(command);
            return false;
        }
    }
    if ((invocation.given & OPTION_GROUP) && (invocation.given & OPTION_EVERYONE)) {
        error = std::string("'") + command->name + "' takes --group or --everyone, not both" + hintFor(command);
        return false;
    }
    const int count = static_cast<int>(invocation.operands.size());
    if (count < command->minOperands) {
        error = std::string("'") + command->name + "' needs " + command->operands + hintFor(command);
        return false;
    }
    if (count > command->maxOperands) {
        error = std::string("too many operands for '") + command->name + "': '" +
                invocation.operands[command->maxOperands] + "'" + hintFor(command);
        return false;
    }
    if (count > 0 && invocation.operands[0].empty()) {
        error = std::string("FEATURE must not be empty") + hintFor(command);
        return false;
    }
    if ((invocation.given & OPTION_INTERVAL) && !parseInterval(invocation.interval, invocation.intervalMs)) {
        error = "'" + invocation.interval + "' is not a number of seconds from 0.1 to 86400" + hintFor(command);
        return false;
    }
    if (invocation.given & OPTION_UNTIL) {
        long long seconds = 0;
        std::string problem;
        if (!parseLocalDate(invocation.until, invocation.untilTime, &problem)) {
            error = "'" + invocation.until + "' " +
                    (problem.empty() ? std::string("is not a date from 1970 to 9999 as YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]")
                                     : "is not a date: " + problem) +
                    hintFor(command);
            return false;
        }
        if (!localSeconds(invocation.untilTime, seconds)) {
            error = "'" + invocation.until + "' is beyond the dates this system's clock can represent" +
                    hintFor(command);
            return false;
        }
    }
    return true;
}

std::string generalHelp()
{
    std::ostringstream text;
    text << "usage: tarncascade COMMAND [OPTIONS] [OPERANDS]\n"
            "\n"
            "Shows, checks and changes this machine's shared record of licence checkouts\n"
            "and borrows: the store file CascadeInfo.cas.\n"
            "\n"
            "Commands:\n";
    for (const CommandSpec& command : commandSpecs()) {
        std::string usage = std::string(command.name) + (command.synopsis[0] ? " " : "") + command.synopsis;
        text << "  " << usage;
        if (usage.size() < 34) text << std::string(34 - usage.size(), ' ');
        else text << "\n" << std::string(36, ' ');
        text << command.summary << "\n";
    }
    text << "\n"
            "Options of every command:\n"
            "  --store DIR   work on the store in the folder DIR; without it the library's\n"
            "                own location: "
         << printablePath(TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, "").str())
         << "\n"
            "  --help, -h    this text, or a command's own with 'tarncascade COMMAND --help'\n"
            "\n"
            "Exit status: 0 success, 1 the operation reported a failure status (printed)\n"
            "or the store file is unusable (malformed, not a document, unreadable), 2 a\n"
            "usage error. verify tells the state of the file by its exit status (3 to\n"
            "7, see 'tarncascade verify --help'); is-checked-out answers by it: 0 yes,\n"
            "1 no, 8 a failure status or an unusable store. 'man tarncascade' has the\n"
            "whole description.\n";
    return text.str();
}

std::string commandHelp(const CommandSpec& command)
{
    std::ostringstream text;
    const std::string usage = std::string("usage: tarncascade ") + command.name +
                              (command.synopsis[0] ? " " : "") + command.synopsis;
    text << usage << (usage.size() + 14 > 79 ? "\n      " : "") << " [--store DIR]\n\n"
         << command.details;
    if (command.operands[0] != '\0' && std::string(command.operands).find("[VERSION]") != std::string::npos)
        text << FEATURE_VERSION_NOTE;
    if (command.traits & COMMAND_FOR_ACCOUNT) text << ACCOUNT_NOTE;
    return text.str();
}

} // namespace tool
