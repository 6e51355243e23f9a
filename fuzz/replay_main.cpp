// Replays inputs through a fuzz target without the fuzzing engine, built by
// the ordinary compiler for the test suite: every file named on the command
// line, and every file in every folder named, goes to the target once.
// A first argument --timer-unit-ms=N shortens the timer unit (the test
// build's seam), so that the engine's clean-up timer fires every 120 N ms
// during the replay. Exits 0 when all were replayed (a broken property aborts
// the program), 1 when a name cannot be read or nothing was replayed.
#include "fuzz_support.h"

#include <tarnutil/timer_seam.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    std::vector<fs::path> inputs;
    const std::string unitOption = "--timer-unit-ms=";
    int first = 1;
    if (argc > 1 && std::string(argv[1]).compare(0, unitOption.size(), unitOption) == 0) {
        tarn::seam::setTimerUnitMs(std::atoi(argv[1] + unitOption.size()));
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
        std::error_code error;
        if (fs::is_directory(argv[i], error)) {
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(argv[i]))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else if (fs::is_regular_file(argv[i], error)) {
            inputs.push_back(argv[i]);
        } else {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        const std::string data = bytes.str();
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return inputs.empty() ? 1 : 0;
}
