// tarncascade: the admin tool of the cascade store. Reads the command line,
// points the store location where --store says, and runs one command.
#include "arguments.h"
#include "commands.h"
#include "output.h"
#include "process_env.h"

#include <console/console.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

int run(int argc, char** argv)
{
    // The same bytes on every system: what dump prints is the document as stored.
    tarn::os::useBinaryStandardStreams();
    std::vector<std::string> arguments = tarn::os::programArguments(argc, argv);
    tool::Invocation invocation;
    std::string error;
    if (!tool::parseArguments(arguments, invocation, error)) {
        // The error quotes the command line, which may hold any bytes.
        std::cerr << "tarncascade: " << tool::printable(error) << "\n";
        return tool::EXIT_USAGE;
    }
    if (invocation.help) {
        std::cout << (invocation.command ? tool::commandHelp(*invocation.command) : tool::generalHelp());
        return tool::EXIT_OK;
    }
    // A command that makes its own store (the demo) puts it inside --store DIR.
    if (!invocation.store.empty() && !(invocation.command->traits & tool::COMMAND_OWN_STORE) &&
        !tool::useStoreFolder(invocation.store)) {
        std::cerr << "tarncascade: cannot point the store location at '" << tool::printablePath(invocation.store)
                  << "'\n";
        return tool::EXIT_USAGE;
    }
    tool::Context context{invocation, std::cout, std::cerr, tool::programPath(argc > 0 ? argv[0] : nullptr)};
    int status;
    try {
        status = invocation.command->run(context);
    } catch (const std::exception& error) {
        std::cerr << "tarncascade: " << tool::printable(error.what()) << "\n";
        status = tool::failureExitStatus(*invocation.command);
    }
    std::cout.flush();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "tarncascade: " << error.what() << "\n";
    } catch (...) {
        std::cerr << "tarncascade: unexpected failure\n";
    }
    return tool::EXIT_FAILURE_STATUS;
}
