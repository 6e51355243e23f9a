#include "arguments.h"

#include "local_time.h"
#include "output.h"

#include <tarnutil/file_location.h>

#include <sstream>

namespace tool {

namespace {

const char* const FEATURE_VERSION_NOTE =
    "The feature key is FEATURE, or FEATURE:VERSION when a version is given.\n";

const char* const ACCOUNT_NOTE =
    "Acts for the calling account and this command's own process, as a host\n"
    "program does through CTarnCascadeUtil. On a store file that no operation\n"
    "can use (malformed, not a document, unreadable: see 'tarncascade verify')\n"
    "it names the file's state after the status, prints no result and exits\n"
    "with its failure status.\n";

std::vector<CommandSpec> makeSpecs()
{
    std::vector<CommandSpec> specs = {
        {"show", "", 0, 0, OPTION_JSON | OPTION_USER, 0, "[--user NAME] [--json]",
         "every user's checkouts and borrows",
         "Lists, for every user in the store (or only NAME), the checkouts (feature key,\n"
         "count, process ids and whether each process still runs) and the borrows\n"
         "(feature, expiry as local date and time, and whether it has passed).\n"
         "--json writes the same as one JSON object. Changes nothing.\n"},
        {"verify", "", 0, 0, OPTION_JSON, 0, "[--json]",
         "the store file's state, also as exit status",
         "Tells which state the store file is in, without changing or deleting it:\n"
         "  valid                      exit 0\n"
         "  absent                     exit 3  (nothing recorded yet)\n"
         "  fails the integrity check  exit 4  (the library deletes it at its next use)\n"
         "  malformed ciphertext       exit 5  (the library keeps it and cannot open it)\n"
         "  not a document             exit 6  (opens, but the text does not parse)\n"
         "  unreadable                 exit 7  (no permission, not a file, or too large)\n"
         "For a valid file it also names what the store's operations will trip over.\n"},
        {"dump", "", 0, 0, 0, 0, "",
         "the opened document text",
         "Writes the store file's opened text (the XML document) to standard output.\n"
         "Changes nothing. A file that opens but does not parse is written too, with\n"
         "exit status 1.\n"},
        {"checkout", "FEATURE [VERSION]", 1, 2, 0, 0, "FEATURE [VERSION]",
         "record a checkout by this command's process",
         "Records a checkout of the feature key by this command's process. The process\n"
         "ends right after, so the next clean-up drops the checkout again; 'hold'\n"
         "keeps one.\n"},
        {"checkin", "FEATURE [VERSION]", 1, 2, 0, 0, "FEATURE [VERSION]",
         "record a check-in by this command's process",
         "Records a check-in of the feature key: the count goes down by one and this\n"
         "process's ids leave the key; at count 0 the key is removed.\n"},
        {"borrow", "FEATURE", 1, 1, OPTION_UNTIL, OPTION_UNTIL, "FEATURE --until DATE",
         "record a borrow until a date",
         "Records that FEATURE is borrowed until DATE, local time, given as\n"
         "YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] (a blank may stand for the T): any\n"
         "date from 1970 to 9999 that this system's clock can represent.\n"
         "A date that has passed is recorded too; the next clean-up drops it.\n"},
        {"return", "FEATURE", 1, 1, 0, 0, "FEATURE",
         "record the return of a borrowed feature",
         "Records the return of a borrowed feature. CASCADE_NOT_BORROWED when the\n"
         "account has no borrows at all.\n"},
        {"cleanup", "", 0, 0, 0, 0, "",
         "drop ended processes and passed borrows",
         "Runs the clean-up that the library runs on its timer: the account's borrows\n"
         "whose date has passed go, and so do the ids of processes that have ended\n"
         "(a key whose count reaches 0 goes with them).\n"},
        {"is-checked-out", "FEATURE [VERSION]", 1, 2, 0, 0, "FEATURE [VERSION]",
         "whether the account holds a feature",
         "Runs the clean-up, then tells whether the account holds a checkout of the\n"
         "feature in any version (no VERSION) or of exactly FEATURE:VERSION.\n"
         "Prints yes or no; a borrow alone does not count. The exit status answers\n"
         "too, for scripts: 0 yes, 1 no, 8 the operation reported a failure status\n"
         "(printed) or the store file is unusable, 2 a usage error.\n"},
        {"candidates", "FEATURE VERSION", 2, 2, OPTION_GROUP | OPTION_HELD, OPTION_GROUP,
         "--group LIST [--held] FEATURE VERSION",
         "the cascade candidates of a request",
         "Prints the cascade candidates of the request FEATURE:VERSION in the group\n"
         "LIST (feature keys joined by ';', e.g. 'A:1;B:1;C:1'): the members from the\n"
         "requested key on, those the account holds (checked out or borrowed) first.\n"
         "--held prints only the members the account holds.\n"},
        {"hold", "FEATURE [VERSION]", 1, 2, 0, 0, "FEATURE [VERSION]",
         "check out, wait until interrupted, check in",
         "Checks the feature key out, holds it until interrupted (Ctrl-C, SIGTERM or\n"
         "SIGHUP), then checks it in: a stand-in host program for watching other\n"
         "processes and the clean-up at work.\n"},
        {"prepare-store", "", 0, 0, 0, 0, "",
         "create the store folder as the library does",
         "Creates the store folder and the missing folders above it, as the library\n"
         "makes them before it writes its first store file: on Windows every account\n"
         "may create, replace and delete files in the store folder, and the files\n"
         "made there inherit that, every account may pass through a folder made\n"
         "above it, and no account but an administrator may remove either; on\n"
         "POSIX each gets mode 0770 whatever the umask.\n"
         "A folder that is there is left as it was, and no store file is written.\n"
         "The Windows installer runs it for the machine's store folder. Exit status\n"
         "1 when the folder cannot be made (CASCADE_FILE_UNAVAILABLE).\n"},
        {"demo", "", 0, 0, 0, 0, "",
         "a short scripted tour in a temporary store",
         "Walks through a fresh temporary store, step by step: two processes check a\n"
         "feature out, a borrow, the candidates of a group before and after, a process\n"
         "that ends without checking in and the clean-up that drops it, and a damaged\n"
         "file found. The store lives in the system's temporary folder (or inside\n"
         "--store DIR) and is removed at the end.\n"},
    };
    return specs;
}

struct OptionName {
    const char* name;
    Option option;
    bool takesValue;
    const char* valueName;
};

const OptionName OPTION_NAMES[] = {
    {"--store", OPTION_STORE, true, "DIR"},  {"--help", OPTION_HELP, false, ""},
    {"-h", OPTION_HELP, false, ""},          {"--json", OPTION_JSON, false, ""},
    {"--user", OPTION_USER, true, "NAME"},   {"--until", OPTION_UNTIL, true, "DATE"},
    {"--group", OPTION_GROUP, true, "LIST"}, {"--held", OPTION_HELD, false, ""},
};

const OptionName* findOption(const std::string& name)
{
    for (const OptionName& candidate : OPTION_NAMES)
        if (name == candidate.name) return &candidate;
    return nullptr;
}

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

std::string hintFor(const CommandSpec* command)
{
    if (!command) return " (see 'tarncascade --help')";
    return std::string(" (see 'tarncascade ") + command->name + " --help')";
}

} // namespace

const std::vector<CommandSpec>& commandSpecs()
{
    static const std::vector<CommandSpec> specs = makeSpecs();
    return specs;
}

int failureExitStatus(const CommandSpec& command)
{
    return std::string(command.name) == "is-checked-out" ? EXIT_QUERY_FAILURE_STATUS : EXIT_FAILURE_STATUS;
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
        if (option->takesValue && !inlineValue) {
            if (i + 1 >= arguments.size()) {
                error = std::string("option ") + option->name + " needs a value " + option->valueName + hintFor(soFar);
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
            error = std::string("option ") + option->name + " needs a non-empty " + option->valueName + hintFor(soFar);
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
    for (unsigned bit = 1; bit <= OPTION_HELD; bit <<= 1) {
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
    if (invocation.given & OPTION_UNTIL) {
        long long seconds = 0;
        if (!parseLocalDate(invocation.until, invocation.untilTime)) {
            error = "'" + invocation.until +
                    "' is not a date from 1970 to 9999 as YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS]" + hintFor(command);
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
         << printable(TarnUtil::getTarnFileLocation(TARN_CASCADE_FILE_LOCATION, "").str())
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
    std::string name = command.name;
    if (command.operands[0] != '\0' && std::string(command.operands).find("[VERSION]") != std::string::npos)
        text << FEATURE_VERSION_NOTE;
    if (name == "checkout" || name == "checkin" || name == "borrow" || name == "return" || name == "cleanup" ||
        name == "is-checked-out" || name == "candidates" || name == "hold")
        text << ACCOUNT_NOTE;
    return text.str();
}

} // namespace tool
