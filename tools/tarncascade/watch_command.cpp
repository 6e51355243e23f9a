// watch: 'show' or 'usage' shown again whenever the store changes, redrawn
// in place on a terminal, or printed block by block into a log.
#include "commands.h"
#include "local_time.h"
#include "process_env.h"
#include "store_view.h"
#include "watch_state.h"

#include <os/os.h>

#include <algorithm>
#include <atomic>
#include <sstream>

namespace tool {

namespace {

std::atomic<bool> interrupted{false};

void onWatchInterrupt()
{
    interrupted.store(true);
    tarn::os::wakeWait();
}

// The folder that holds the file at `path`, ending in its separator; empty
// text when the path names no folder.
std::string folderOf(const std::string& path)
{
    for (std::size_t at = path.size(); at > 0; --at)
        if (tarn::os::isPathSeparator(path[at - 1])) return path.substr(0, at);
    return std::string();
}

std::string timeText(long long seconds)
{
    std::string text;
    return localDateTime(seconds, text) ? text : std::to_string(seconds);
}

// The terminal's screen while watching: the alternate screen (the one a
// full-screen program uses, so that what was on the terminal comes back at
// the end), the cursor hidden, the keys read as typed. Restored on
// destruction, whatever ends the watch.
class Screen {
public:
    Screen(std::ostream& out, bool terminal) : mOut(out), mTerminal(terminal)
    {
        if (!mTerminal) return;
        mKeys = tarn::os::enterKeyMode(mFound);
        mOut << "\x1b[?1049h\x1b[?25l" << std::flush;
    }
    ~Screen()
    {
        if (!mTerminal) return;
        mOut << "\x1b[?25h\x1b[?1049l" << std::flush;
        tarn::os::restoreTerminal(mFound);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool readsKeys() const { return mKeys; }
    void stopReadingKeys() { mKeys = false; }

    // Shows a new state: redrawn from the top on a terminal, else printed
    // once as a block headed by the time it was seen.
    void show(const std::string& state, const std::string& title)
    {
        if (!mTerminal) {
            mOut << "---- " << timeText(now()) << " ----\n" << state << "\n" << std::flush;
            return;
        }
        // Each line clears what the previous screen left to its right, and
        // the end clears the lines below: no flicker of a whole clear.
        std::string screen = "\x1b[H" + title + "\x1b[K\n\x1b[K\n";
        std::istringstream lines(state);
        for (std::string line; std::getline(lines, line);) screen += line + "\x1b[K\n";
        mOut << screen << "\x1b[J" << std::flush;
    }

private:
    std::ostream& mOut;
    bool mTerminal;
    bool mKeys = false;
    tarn::os::TerminalState mFound;
};

// Milliseconds as seconds: "2", "0.5", "1.25".
std::string secondsText(int ms)
{
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 == 0) return text;
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    return text + "." + fraction;
}

// The time from a change notification to the look that follows it up.
const int SETTLE_MS = 100;

bool endsTheWatch(char key) { return key == 'q' || key == 'Q' || key == '\x03' || key == '\x04'; }

} // namespace

std::string watchState(const Invocation& invocation, const std::string& storeFile)
{
    Invocation view;
    view.command = invocation.command;
    std::string state;
    // The time and the entries of one version of the file: a replacement
    // between the look at its time and its read would pair the old time with
    // the new entries, and the next look would show the same entries again.
    // Such a look is made again (a few times at most: the store is not
    // replaced without end).
    for (int look = 0; look < 3; ++look) {
        long long before = 0, after = 0;
        const bool there = tarn::os::fileModifiedTime(storeFile, before);
        // Each process is asked once per look, also by 'show'.
        const ProcessLook processes;
        std::ostringstream text;
        text << (there ? "Store file last changed " + timeText(before) : std::string("No store file")) << "\n";
        Context shown{view, text, text, std::string()};
        if (invocation.usage)
            runUsage(shown);
        else
            runShow(shown);
        state = text.str();
        if (there == tarn::os::fileModifiedTime(storeFile, after) && before == after) break;
    }
    return state;
}

int runWatch(const Context& context)
{
    const Invocation& invocation = context.invocation;
    StoreInspection located;
    tarncascadeInspectStore(located);
    const std::string storeFile = located.path.str();
    const std::string folder = folderOf(storeFile);
    const std::string entry = storeFile.substr(folder.size());

    tarn::os::FolderWatch watch;
    tarn::os::watchFolder(folder, entry, watch);
    interrupted.store(false);
    tarn::os::onInterrupt(onWatchInterrupt);

    const bool terminal = tarn::os::standardOutputIsTerminal();
    {
        Screen screen(context.out, terminal);
        std::string shown;
        bool first = true;
        int timeoutMs = invocation.intervalMs;
        while (!interrupted.load()) {
            const std::string state = watchState(invocation, storeFile);
            if (first || state != shown) {
                const std::string title = "tarncascade watch: " + timeText(now()) + ", every " +
                                          secondsText(invocation.intervalMs) + " s and at each change; " +
                                          "q or Ctrl-C ends";
                screen.show(state, title);
                shown = state;
                first = false;
            }
            char key = 0;
            const tarn::os::WaitOutcome outcome =
                tarn::os::waitForChangeOrKey(watch, screen.readsKeys(), timeoutMs, key);
            // A save is several steps in the folder (a temporary file made,
            // written, renamed over the store file), and the first
            // notification may come before the last step: one more look soon
            // after a change sees where it ended, also where a system folds
            // the later notifications into the first one or drops them (Wine
            // does, now and then).
            timeoutMs = outcome == tarn::os::WAIT_FOLDER_CHANGED ? std::min(SETTLE_MS, invocation.intervalMs)
                                                                 : invocation.intervalMs;
            if (outcome == tarn::os::WAIT_KEY) {
                if (endsTheWatch(key)) break;
                if (key == '\0') screen.stopReadingKeys();
            }
            // A folder that was missing, or that went, is watched once it is there.
            if (watch.handle == tarn::os::NO_HANDLE) tarn::os::watchFolder(folder, entry, watch);
        }
    }
    tarn::os::onInterrupt(nullptr);
    tarn::os::closeFolderWatch(watch);
    return EXIT_OK;
}

} // namespace tool
