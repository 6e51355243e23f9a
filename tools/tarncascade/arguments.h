// The command line of the admin tool: the table of its commands (each one's
// operands, options, help and the function that runs it), the help texts,
// and the parse that turns argv into an Invocation or a one-line usage error.
// A command is added by one entry of that table and its run function.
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
    EXIT_VERIFY_UNREADABLE = 7,
    // is-checked-out only: 0 is yes, 1 is no, and a failure status has a code of its own
    EXIT_NOT_CHECKED_OUT = 1,
    EXIT_QUERY_FAILURE_STATUS = 8
};

// The options; each command accepts --store and --help and some of the others.
enum Option : unsigned {
    OPTION_STORE = 1u << 0,
    OPTION_HELP = 1u << 1,
    OPTION_JSON = 1u << 2,
    OPTION_USER = 1u << 3,
    OPTION_UNTIL = 1u << 4,
    OPTION_GROUP = 1u << 5,
    OPTION_HELD = 1u << 6,
    OPTION_EVERYONE = 1u << 7,
    OPTION_INTERVAL = 1u << 8,
    OPTION_USAGE = 1u << 9,
    OPTION_OUTPUT = 1u << 10,
    OPTION_PER_USER = 1u << 11,
    OPTION_LAST = OPTION_PER_USER
};

struct Context;

// Runs a command: writes its result to the context's `out` (notes to `err`)
// and returns the exit status.
typedef int (*CommandFunction)(const Context& context);

// What sets a command apart from the others, as CommandSpec::traits bits.
enum CommandTrait : unsigned {
    // Acts for the calling account, as a host program does; its help says so.
    COMMAND_FOR_ACCOUNT = 1u << 0,
    // Makes a store of its own (inside --store DIR when given), so the tool
    // does not point the store location at --store before it runs.
    COMMAND_OWN_STORE = 1u << 1,
    // Answers by its exit status, 1 meaning "no": a failure status exits
    // with EXIT_QUERY_FAILURE_STATUS instead.
    COMMAND_ANSWERS_BY_STATUS = 1u << 2
};

struct CommandSpec {
    const char* name;
    CommandFunction run;
    unsigned traits;           // CommandTrait bits
    const char* operands;      // the operands as the usage line shows them
    int minOperands;
    int maxOperands;
    unsigned options;          // accepted besides --store and --help
    unsigned requiredOptions;
    const char* synopsis;      // the usage line after the name
    const char* summary;       // one line for the general help
    const char* details;       // the rest of the command's help
    const char* groupValue;    // what --group's value is called, when not the option's own LIST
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
    std::string group;                       // --group LIST (candidates) or NAME (prepare-store)
    bool everyone = false;                   // --everyone
    bool usage = false;                      // --usage (watch)
    bool perUser = false;                    // --per-user (metrics)
    std::string interval;                    // --interval SECONDS as given
    int intervalMs = 2000;                   // --interval in milliseconds (default 2 s)
    std::string output;                      // --output FILE
};

// The exit status of a command whose operation reports a failure status, or
// that fails unexpectedly: EXIT_QUERY_FAILURE_STATUS for a command that
// answers by its status (is-checked-out, whose 1 means "no"),
// EXIT_FAILURE_STATUS for the others.
int failureExitStatus(const CommandSpec& command);

// Parses the arguments after the program name. False on a usage error, with
// `error` set to one line that names the fault and where help is.
bool parseArguments(const std::vector<std::string>& arguments, Invocation& invocation, std::string& error);

// The help texts: the general one, and one command's.
std::string generalHelp();
std::string commandHelp(const CommandSpec& command);

} // namespace tool
