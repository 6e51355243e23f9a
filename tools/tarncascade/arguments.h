// The command line of the admin tool: its commands, their operands and
// options, the help texts, and the parse that turns argv into an Invocation
// or a one-line usage error.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace tool {

// Exit statuses of the tool.
enum ExitStatus {
    EXIT_OK = 0,
    EXIT_FAILURE_STATUS = 1,   // the operation reported a failure status (printed)
    EXIT_USAGE = 2,            // the command line is wrong (a one-line hint on stderr)
    // verify only: the state of the store file
    EXIT_VERIFY_ABSENT = 3,
    EXIT_VERIFY_FAILS_INTEGRITY = 4,
    EXIT_VERIFY_MALFORMED = 5,
    EXIT_VERIFY_NOT_A_DOCUMENT = 6,
    EXIT_VERIFY_UNREADABLE = 7
};

// The options; each command accepts --store and --help and some of the others.
enum Option : unsigned {
    OPTION_STORE = 1u << 0,
    OPTION_HELP = 1u << 1,
    OPTION_JSON = 1u << 2,
    OPTION_USER = 1u << 3,
    OPTION_UNTIL = 1u << 4,
    OPTION_GROUP = 1u << 5,
    OPTION_HELD = 1u << 6
};

struct CommandSpec {
    const char* name;
    const char* operands;      // the operands as the usage line shows them
    int minOperands;
    int maxOperands;
    unsigned options;          // accepted besides --store and --help
    unsigned requiredOptions;
    const char* synopsis;      // the usage line after the name
    const char* summary;       // one line for the general help
    const char* details;       // the rest of the command's help
};

// The commands, in the order the general help lists them.
const std::vector<CommandSpec>& commandSpecs();

struct Invocation {
    const CommandSpec* command = nullptr;   // null: no command given (only --help then)
    std::vector<std::string> operands;
    unsigned given = 0;                      // the options given, as Option bits
    bool help = false;
    bool json = false;
    bool held = false;
    std::string store;                       // --store DIR as given
    std::string user;                        // --user NAME
    std::string until;                       // --until DATE as given
    std::tm untilTime = {};                  // --until in calendar form (tm_year is the year, tm_mon 1 to 12)
    std::string group;                       // --group LIST
};

// Parses the arguments after the program name. False on a usage error, with
// `error` set to one line that names the fault and where help is.
bool parseArguments(const std::vector<std::string>& arguments, Invocation& invocation, std::string& error);

// Reads an ISO 8601 local date ("2030-06-01") or date and time
// ("2030-06-01T08:30", "2030-06-01 08:30:15") into calendar form: tm_year
// the year, tm_mon 1 to 12, tm_isdst -1. Years 1970 to 2037 only (the store
// keeps expiries as signed 32-bit seconds). False for anything else.
bool parseLocalDate(const std::string& text, std::tm& calendar);

// The help texts: the general one, and one command's.
std::string generalHelp();
std::string commandHelp(const CommandSpec& command);

} // namespace tool
