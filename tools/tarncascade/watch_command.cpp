// watch: 'show' or 'usage' shown again whenever the store changes, redrawn
// in place on a terminal, or printed block by block into a log.
#include "commands.h"
#include "local_time.h"
#include "process_env.h"
#include "store_view.h"
#include "watch_state.h"

#include <console/console.h>
#include <os/os.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <vector>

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

// The lines of a screen of `rows` rows (0: of any height) showing `state`
// under `title`: the title always, then a blank line where there is room,
// then the state's lines; where they do not fit, as many as fit but one, and
// a last line that says how many are not shown.
std::vector<std::string> fittedScreen(const std::string& state, const std::string& title, int rows)
{
    std::vector<std::string> lines{title};
    if (rows <= 0 || rows >= 4) lines.emplace_back();
    std::vector<std::string> body;
    std::istringstream text(state);
    for (std::string line; std::getline(text, line);) body.push_back(line);
    const std::size_t height = static_cast<std::size_t>(rows);
    const std::size_t room = rows <= 0 ? body.size() : height > lines.size() ? height - lines.size() : 0;
    if (body.size() > room && room > 0) {
        const std::size_t hidden = body.size() - (room - 1);
        body.resize(room - 1);
        body.push_back("... " + std::to_string(hidden) + (hidden == 1 ? " more line" : " more lines") +
                       " not shown: the screen has " + std::to_string(rows) + " rows");
    } else if (body.size() > room) {
        body.clear();
    }
    lines.insert(lines.end(), body.begin(), body.end());
    return lines;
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
        tarn::os::watchTerminalSize(true);
        // Lines wider than the screen are cut at its edge (no automatic
        // wrap), so that each line of the state takes one row.
        mOut << "\x1b[?1049h\x1b[?25l\x1b[?7l" << std::flush;
    }
    ~Screen()
    {
        if (!mTerminal) return;
        mOut << "\x1b[?7h\x1b[?25h\x1b[?1049l" << std::flush;
        tarn::os::watchTerminalSize(false);
        tarn::os::restoreTerminal(mFound);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    bool readsKeys() const { return mKeys; }
    void stopReadingKeys() { mKeys = false; }

    // Shows a new state: redrawn from the top on a terminal, fitted to its
    // size, else printed once as a block headed by the time it was seen.
    void show(const std::string& state, const std::string& title)
    {
        if (!mTerminal) {
            mOut << "---- " << timeText(now()) << " ----\n" << state << "\n" << std::flush;
            return;
        }
        int rows = 0, columns = 0;
        if (!tarn::os::terminalSize(rows, columns)) rows = 0;
        const std::vector<std::string> lines = fittedScreen(state, title, rows);
        // Each line clears what the previous screen left to its right, and
        // the end clears the lines below: no flicker of a whole clear. No
        // line break follows the last line, so that a full screen does not
        // scroll its heading away.
        std::string screen = "\x1b[H";
        for (std::size_t at = 0; at < lines.size(); ++at)
            screen += lines[at] + (at + 1 < lines.size() ? "\x1b[K\n" : "\x1b[K");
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

std::string watchState(const Invocation& invocation, const std::string& storeFile, bool* usable)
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
        const int status = invocation.usage ? runUsage(shown) : runShow(shown);
        if (usable) *usable = status == EXIT_OK;
        state = text.str();
        if (there == tarn::os::fileModifiedTime(storeFile, after) && before == after) break;
    }
    return state;
}

// Watches the store folder, or, while it is not there, the nearest folder
// above it that is, for the entry on the way down to it, so that the store
// folder's making wakes the watch as any change of the store does. True when
// the store folder itself is watched.
bool watchStoreFolder(const std::string& folder, const std::string& entry, tarn::os::FolderWatch& watch)
{
    tarn::os::closeFolderWatch(watch);
    if (tarn::os::watchFolder(folder, entry, watch) == tarn::os::OK) return true;
    std::string below = folder;
    while (!below.empty() && tarn::os::isPathSeparator(below.back())) below.pop_back();
    for (;;) {
        const std::string above = folderOf(below);
        if (above.empty() || above == below) return false;
        std::string step = below.substr(above.size());
        if (!step.empty() && tarn::os::watchFolder(above, step, watch) == tarn::os::OK) return false;
        below = above;
        while (below.size() > 1 && tarn::os::isPathSeparator(below.back())) below.pop_back();
        if (below.size() <= 1) return false;
    }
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
    bool watchingStoreFolder = watchStoreFolder(folder, entry, watch);
    interrupted.store(false);
    tarn::os::onInterrupt(onWatchInterrupt);

    const bool terminal = tarn::os::standardOutputIsTerminal();
    {
        using Clock = std::chrono::steady_clock;
        Screen screen(context.out, terminal);
        std::string shown, title;
        bool first = true;
        bool look = true;
        // A save is several steps in the folder (a temporary file made,
        // written, renamed over the store file), and the first notification
        // may come before the last step: one more look soon after a change
        // sees where it ended, also where a system folds the later
        // notifications into the first one or drops them (Wine does, now
        // and then).
        bool afterChange = false;
        const auto settle = std::chrono::milliseconds(std::min(SETTLE_MS, invocation.intervalMs));
        Clock::time_point nextLook = Clock::now();
        // What the last look read, and whether it could use it. After a file
        // it cannot use, a notification leads to a new read only when the
        // file is another one, or its size or time changed: a file that
        // another account touches without end would else be read without
        // end. Notifications that changed nothing are then left unheard for
        // a settling time ("resting"), after which the file is asked again.
        tarn::os::FileIdentity lookedAt;
        bool usable = true;
        bool resting = false;
        while (!interrupted.load()) {
            if (look) {
                lookedAt = tarn::os::fileIdentity(storeFile);
                const std::string state = watchState(invocation, storeFile, &usable);
                if (first || state != shown) {
                    title = "tarncascade watch: " + timeText(now()) + ", every " +
                            secondsText(invocation.intervalMs) + " s and at each change; q or Ctrl-C ends";
                    screen.show(state, title);
                    shown = state;
                    first = false;
                }
                nextLook = Clock::now() + (afterChange ? settle : std::chrono::milliseconds(invocation.intervalMs));
                look = false;
                afterChange = false;
            }
            const Clock::time_point wakeAt = resting ? std::min(nextLook, Clock::now() + settle) : nextLook;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
            char key = 0;
            tarn::os::FolderWatch unheard;
            const tarn::os::WaitOutcome outcome = tarn::os::waitForChangeOrKey(
                resting ? unheard : watch, screen.readsKeys(), left > 0 ? static_cast<int>(left) : 0, key);
            if (outcome == tarn::os::WAIT_TIMED_OUT) {
                if (Clock::now() >= nextLook) {
                    look = true;
                } else if (resting) {
                    look = afterChange = tarn::os::fileIdentity(storeFile) != lookedAt;
                }
                resting = false;
            } else if (outcome == tarn::os::WAIT_FOLDER_CHANGED) {
                if (!watchingStoreFolder) {
                    // The folder above changed: the store folder may be there now.
                    watchingStoreFolder = watchStoreFolder(folder, entry, watch);
                    look = afterChange = true;
                } else if (usable || tarn::os::fileIdentity(storeFile) != lookedAt) {
                    look = afterChange = true;
                } else {
                    resting = true;
                }
            } else if (outcome == tarn::os::WAIT_RESIZED) {
                screen.show(shown, title);
            } else if (outcome == tarn::os::WAIT_KEY) {
                if (endsTheWatch(key)) break;
                if (key == '\0') screen.stopReadingKeys();
            }
            // A folder that was missing, or that went, is watched once it is there.
            if (watch.handle == tarn::os::NO_HANDLE) watchingStoreFolder = watchStoreFolder(folder, entry, watch);
        }
    }
    tarn::os::onInterrupt(nullptr);
    tarn::os::closeFolderWatch(watch);
    return EXIT_OK;
}

} // namespace tool
