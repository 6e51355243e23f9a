/*
 * Replays a trace of file operations on a starting image and works out which images a crash after
 * some number of steps could leave. The model holds files and folders as nodes with a durable and
 * a live side; operations change the live side and leave a list of unsynced changes, which syncs
 * empty. A state is one choice, per node, of the unsynced changes that reached the disk, and a
 * walk from the root turns it into an image. Other functions list a path's versions, move images
 * to and from real folders, and convert records to and from text.
 */
#include "crash_states.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using tarn::os::FileOperationKind;

namespace tarn {
namespace test {
namespace crash {

// "a/b/c" gives "a/b"; a path without a slash gives the empty path, which stands for the root
// folder throughout the model.
std::string parentOf(const std::string& path)
{
    const std::size_t last = path.rfind('/');
    return last == std::string::npos ? std::string() : path.substr(0, last);
}

std::string lastPartOf(const std::string& path)
{
    const std::size_t last = path.rfind('/');
    return last == std::string::npos ? path : path.substr(last + 1);
}

namespace {

// Leaving the slash out below the root keeps paths in the form that image keys and resolve use:
// "a", not "/a".
std::string joined(const std::string& folder, const std::string& name)
{
    return folder.empty() ? name : folder + "/" + name;
}

// ---- the model ------------------------------------------------------------------

// A name change of one folder that is not durable yet.
struct Change {
    enum Kind { ADD, REMOVE, RENAME } kind;
    std::string name;
    std::string target;   // RENAME: the new name
    // An index into Model::nodes. It ties the change to a file rather than a path, so it still
    // means the same file after names have moved.
    int node;
};

// What a kept change does to a folder's entries: what it did in the run, to
// the entry it made, took away or moved as long as that still names its node.
void applyChange(const Change& change, std::map<std::string, int>& entries)
{
    const auto named = entries.find(change.name);
    // An earlier change may be missing from the state being built, so the name can be absent or
    // belong to another node. Say tmp was created as node 5 and renamed to f: with the creation
    // lost, the rename finds no tmp, erases nothing and still puts node 5 under f.
    const bool namesTheNode = named != entries.end() && named->second == change.node;
    switch (change.kind) {
    case Change::ADD:
        entries[change.name] = change.node;
        break;
    case Change::REMOVE:
        if (namesTheNode) entries.erase(named);
        break;
    case Change::RENAME:
        if (namesTheNode) entries.erase(named);
        entries[change.target] = change.node;
        break;
    }
}

// One file or folder without its names: those are in the entries of the folder that holds it, so
// two linked names share one node.
struct Node {
    bool folder = false;
    // A file's bytes and a file's or folder's mode: what is durable, and what
    // the run sees.
    std::string durable, live;
    int durableMode = 0, liveMode = 0;
    // There is no durable and live pair here because no step changes the owner of an existing
    // node.
    int owner = -1;
    // Since the last sync: the lengths a cut may leave besides the synced
    // one (the end of each write, the page boundaries a write crossed),
    // whether one of them is a page boundary, the blocks written, the modes set.
    std::vector<std::size_t> lengths;
    bool cutAtAPage = false;
    // Block numbers counted from the start of the file, each listed once; NodeChoice::blocksKept
    // refers to them by their position in this list.
    std::vector<std::size_t> blocks;
    std::vector<int> pendingModes;
    // A folder's entries: durable, as the run sees them, and the changes between.
    std::map<std::string, int> durableEntries, liveEntries;
    // Kept in the order of the run, as a state replays the changes it keeps in this order on top
    // of durableEntries.
    std::vector<Change> pending;

    // Renames are counted apart because a crash keeps a prefix of them, while the other changes
    // are kept or lost one by one.
    std::size_t renames() const
    {
        return static_cast<std::size_t>(
            std::count_if(pending.begin(), pending.end(), [](const Change& c) { return c.kind == Change::RENAME; }));
    }
};

// Node ids are indexes into nodes, which only grows, so an id in an entry or a pending change
// stays valid after its name is gone. Node 0 is the root.
class Model {
public:
    // Loads the image as fully synced: both sides are equal and nothing is pending. An entry whose
    // parent folder is not in the image makes folderAt throw.
    explicit Model(const Image& before)
    {
        nodes.emplace_back();
        nodes[0].folder = true;
        // A map keeps a folder before everything below it.
        for (const auto& entry : before) {
            const int parent = folderAt(parentOf(entry.first), entry.first);
            const int id = newNode(entry.second.folder, entry.second.mode, entry.second.owner);
            nodes[id].durable = nodes[id].live = entry.second.content;
            nodes[parent].durableEntries[lastPartOf(entry.first)] = id;
            nodes[parent].liveEntries[lastPartOf(entry.first)] = id;
        }
    }

    // Changes what the run sees and notes what a crash may still lose. A step on a path that the
    // live tree does not have throws a runtime_error.
    void apply(const Step& step)
    {
        switch (step.kind) {
        case tarn::os::FILE_CREATED:
        case tarn::os::FOLDER_MADE: {
            const int parent = folderAt(parentOf(step.path), step.path);
            // newNode may move the vector's storage, so the parent is held as an id and looked up
            // again below; a Node reference taken before this call would dangle.
            const int id = newNode(step.kind == tarn::os::FOLDER_MADE, step.mode, step.owner);
            nodes[parent].liveEntries[lastPartOf(step.path)] = id;
            // The mode given at creation counts as durable from the start; what a crash can lose
            // here is the name in the parent.
            nodes[parent].pending.push_back({Change::ADD, lastPartOf(step.path), std::string(), id});
            break;
        }
        case tarn::os::FILE_WRITTEN: {
            Node& file = nodes[fileAt(step.path)];
            // Writes append, so the live bytes of a file begin with its durable bytes.
            const std::size_t start = file.live.size();
            file.live += step.data;
            // Starts at the first boundary strictly after the old end. With pages of 4096 bytes,
            // 8000 bytes written at 100 end at 8100 and record 4096 and then 8100. A write that
            // ends exactly on a boundary records it as its end, without setting cutAtAPage.
            for (std::size_t page = (start / CrashStates::PAGE_SIZE + 1) * CrashStates::PAGE_SIZE;
                 page < file.live.size(); page += CrashStates::PAGE_SIZE) {
                file.lengths.push_back(page);
                file.cutAtAPage = true;
            }
            file.lengths.push_back(file.live.size());
            // Runs from the block of the first new byte to the block of the last. The test for
            // empty data is needed because on an empty file size() - 1 would wrap round to the
            // largest value and the loop would go on almost without end.
            for (std::size_t block = start / CrashStates::BLOCK_SIZE;
                 !step.data.empty() && block <= (file.live.size() - 1) / CrashStates::BLOCK_SIZE; ++block)
                if (std::find(file.blocks.begin(), file.blocks.end(), block) == file.blocks.end())
                    file.blocks.push_back(block);
            break;
        }
        case tarn::os::FILE_SYNCED:
        case tarn::os::FILE_DATA_SYNCED: {
            // Syncing a file settles its bytes, not its name, which stays as pending in the parent
            // folder as it was. After a data sync the mode changes are still pending too.
            Node& file = nodes[fileAt(step.path)];
            file.durable = file.live;
            file.lengths.clear();
            file.cutAtAPage = false;
            file.blocks.clear();
            if (step.kind == tarn::os::FILE_SYNCED) {
                file.durableMode = file.liveMode;
                file.pendingModes.clear();
            }
            break;
        }
        case tarn::os::ENTRY_LINKED: {
            // Pending changes are held per folder, so a change that touches two folders cannot be
            // expressed and is refused.
            if (parentOf(step.path) != parentOf(step.target))
                throw std::runtime_error("a link from one folder into another: " + step.path + " -> " + step.target);
            const int id = fileAt(step.path);
            Node& folder = nodes[folderAt(parentOf(step.target), step.target)];
            // The new name leads to the same node, so bytes written later through either name show
            // under both.
            folder.liveEntries[lastPartOf(step.target)] = id;
            folder.pending.push_back({Change::ADD, lastPartOf(step.target), std::string(), id});
            break;
        }
        case tarn::os::MODE_CHANGED: {
            Node& node = nodes[existingAt(step.path)];
            node.liveMode = step.mode;
            node.pendingModes.push_back(step.mode);
            break;
        }
        case tarn::os::ENTRY_RENAMED:
        case tarn::os::ENTRY_RENAMED_THROUGH: {
            if (parentOf(step.path) != parentOf(step.target))
                throw std::runtime_error("a rename from one folder into another: " + step.path + " -> " + step.target);
            // The node must be looked up before its old name is erased, and the target is set
            // after the erase so that a rename onto itself keeps the entry. A node the target
            // named before stays in nodes, because a crash that loses the rename brings it back.
            const int id = existingAt(step.path);
            Node& folder = nodes[folderAt(parentOf(step.path), step.path)];
            folder.liveEntries.erase(lastPartOf(step.path));
            folder.liveEntries[lastPartOf(step.target)] = id;
            folder.pending.push_back({Change::RENAME, lastPartOf(step.path), lastPartOf(step.target), id});
            if (step.kind == tarn::os::ENTRY_RENAMED_THROUGH) makeRenameDurable(folder);
            break;
        }
        case tarn::os::ENTRY_REMOVED: {
            const int id = existingAt(step.path);
            Node& folder = nodes[folderAt(parentOf(step.path), step.path)];
            folder.liveEntries.erase(lastPartOf(step.path));
            folder.pending.push_back({Change::REMOVE, lastPartOf(step.path), std::string(), id});
            break;
        }
        case tarn::os::FOLDER_SYNCED: {
            Node& folder = nodes[folderAt(step.path, step.path)];
            // Settles the folder's own names and mode but nothing they lead to: the bytes of a new
            // file in it, or the entries of a folder below it, need a sync of their own.
            folder.durableEntries = folder.liveEntries;
            folder.pending.clear();
            folder.durableMode = folder.liveMode;
            folder.pendingModes.clear();
            break;
        }
        }
    }

    // The node the run sees at the path; -1 when there is none.
    int resolve(const std::string& path) const
    {
        int at = 0;
        std::size_t from = 0;
        // The empty path skips the loop and gives the root. For "a/b", end is 1 and then 3, which
        // leaves from at 4, past the size, and ends the loop.
        while (!path.empty() && from <= path.size()) {
            const std::size_t end = std::min(path.find('/', from), path.size());
            const auto found = nodes[at].liveEntries.find(path.substr(from, end - from));
            if (!nodes[at].folder || found == nodes[at].liveEntries.end()) return -1;
            at = found->second;
            from = end + 1;
        }
        return at;
    }

    std::vector<Node> nodes;

private:
    // The folder's last pending change, a rename, is on the disk: so are the
    // renames before it (they keep their order) and every earlier change of
    // the two names it joins, on which it depends. Changes of other names
    // stay pending.
    static void makeRenameDurable(Node& folder)
    {
        // This takes the last pending change for the rename, so it has to run right after that is
        // pushed. With [add tmp, add x, rename tmp to f] pending, the durable entries get tmp and
        // then f in its place, and the add of x stays pending.
        const Change rename = folder.pending.back();
        std::vector<Change> left;
        for (const Change& change : folder.pending) {
            const bool related = change.kind == Change::RENAME || change.name == rename.name ||
                                 change.name == rename.target || change.target == rename.name ||
                                 change.target == rename.target;
            if (!related) {
                left.push_back(change);
                continue;
            }
            applyChange(change, folder.durableEntries);
        }
        folder.pending.swap(left);
    }

    int newNode(bool folder, int mode, int owner)
    {
        nodes.emplace_back();
        nodes.back().folder = folder;
        nodes.back().durableMode = nodes.back().liveMode = mode;
        nodes.back().owner = owner;
        return static_cast<int>(nodes.size() - 1);
    }

    int existingAt(const std::string& path) const
    {
        const int id = resolve(path);
        if (id < 0) throw std::runtime_error("an operation on a path that does not exist: " + path);
        return id;
    }

    int folderAt(const std::string& path, const std::string& operation) const
    {
        const int id = existingAt(path);
        if (!nodes[id].folder) throw std::runtime_error("not a folder: " + path + " (for " + operation + ")");
        return id;
    }

    int fileAt(const std::string& path) const
    {
        const int id = existingAt(path);
        if (nodes[id].folder) throw std::runtime_error("not a file: " + path);
        return id;
    }
};

// The point counts finished steps: 0 is the starting image, and a value past the end means the
// whole trace. Each call replays from the start, so points can be asked for in any order.
Model modelAt(const Image& before, const Trace& trace, std::size_t point)
{
    Model model(before);
    for (std::size_t i = 0; i < point && i < trace.steps.size(); ++i) model.apply(trace.steps[i]);
    return model;
}

// ---- the states -------------------------------------------------------------------

std::uint64_t times(std::uint64_t a, std::uint64_t b)
{
    // Stops at UINT64_MAX instead of wrapping, as a wrapped product could look small enough to
    // enumerate. The test for zero guards the division.
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

// Shifting a 64-bit value by 64 or more is undefined, hence the separate case, which gives the
// same ceiling as times.
std::uint64_t powerOfTwo(std::size_t bits) { return bits >= 64 ? UINT64_MAX : (std::uint64_t(1) << bits); }

// What one state keeps of each node's unsynced changes.
struct NodeChoice {
    std::size_t renamesKept = 0;        // a prefix of the folder's renames
    std::vector<bool> othersKept;       // per other name change, in order
    std::size_t length = 0;             // 0: the synced length; i: the node's length i
    std::vector<bool> blocksKept;       // per block written
    std::size_t mode = 0;               // 0: the synced mode; i: pending mode i
};

// One rename and two other changes give 2 * 4 = 8 ways: the rename kept or not, times the subsets
// of the other two.
std::uint64_t namesWays(const Node& node)
{
    const std::size_t renames = node.renames();
    return times(renames + 1, powerOfTwo(node.pending.size() - renames));
}

// The added one is the synced length. Two lengths and one block give 3 * 2 = 6 ways. A block is
// never recorded without a length, so a node with no lengths has no blocks to choose from either.
std::uint64_t dataWays(const Node& node)
{
    return node.lengths.empty() ? 1 : times(node.lengths.size() + 1, powerOfTwo(node.blocks.size()));
}

std::uint64_t modeWays(const Node& node) { return node.pendingModes.size() + 1; }

std::vector<bool> bitsOf(std::uint64_t value, std::size_t count)
{
    std::vector<bool> bits(count);
    // The value has 64 bits to give, so entries from the 65th on stay false and the shift stays in
    // range.
    for (std::size_t i = 0; i < count && i < 64; ++i) bits[i] = ((value >> i) & 1) != 0;
    return bits;
}

// The state numbered `index` of the mixed-radix count over every node's choices.
std::vector<NodeChoice> choicesAt(const Model& model, std::uint64_t index)
{
    // Each node takes three digits off the index: names, data, mode. Their radixes and the way
    // each value is split must match namesWays, dataWays and modeWays, or states would repeat and
    // others be missed. For a folder with one rename and one other change, 4 ways, index 5 gives
    // value 1 and passes on 1: renamesKept is 1 % 2 = 1, and the other change, bit 0 of 1 / 2 = 0,
    // is lost. Index 0 keeps nothing.
    std::vector<NodeChoice> choices(model.nodes.size());
    for (std::size_t id = 0; id < model.nodes.size(); ++id) {
        const Node& node = model.nodes[id];
        NodeChoice& choice = choices[id];
        std::uint64_t ways = namesWays(node);
        std::uint64_t value = index % ways;
        index /= ways;
        const std::size_t renames = node.renames();
        choice.renamesKept = static_cast<std::size_t>(value % (renames + 1));
        choice.othersKept = bitsOf(value / (renames + 1), node.pending.size() - renames);

        ways = dataWays(node);
        value = index % ways;
        index /= ways;
        choice.length = static_cast<std::size_t>(value % (node.lengths.size() + 1));
        choice.blocksKept = bitsOf(value / (node.lengths.size() + 1), node.blocks.size());

        ways = modeWays(node);
        choice.mode = static_cast<std::size_t>(index % ways);
        index /= ways;
    }
    return choices;
}

std::vector<NodeChoice> extremeChoices(const Model& model, bool keepEverything)
{
    std::vector<NodeChoice> choices(model.nodes.size());
    for (std::size_t id = 0; id < model.nodes.size(); ++id) {
        const Node& node = model.nodes[id];
        NodeChoice& choice = choices[id];
        const std::size_t renames = node.renames();
        choice.renamesKept = keepEverything ? renames : 0;
        choice.othersKept.assign(node.pending.size() - renames, keepEverything);
        // The last recorded length is the end of the latest write, so together with all blocks it
        // gives the full live bytes.
        choice.length = keepEverything ? node.lengths.size() : 0;
        choice.blocksKept.assign(node.blocks.size(), keepEverything);
        choice.mode = keepEverything ? node.pendingModes.size() : 0;
    }
    return choices;
}

std::vector<NodeChoice> randomChoices(const Model& model, std::mt19937_64& random)
{
    std::vector<NodeChoice> choices(model.nodes.size());
    // The bound itself is included, because 0 stands for the synced value. The C++ standard fixes
    // the sequence of mt19937_64, so a seed gives the same choices with any standard library;
    // adding or reordering draws changes what a seed yields.
    auto below = [&](std::size_t bound) { return static_cast<std::size_t>(random() % (bound + 1)); };
    auto coins = [&](std::size_t count) {
        std::vector<bool> bits(count);
        for (std::size_t i = 0; i < count; ++i) bits[i] = (random() & 1) != 0;
        return bits;
    };
    for (std::size_t id = 0; id < model.nodes.size(); ++id) {
        const Node& node = model.nodes[id];
        NodeChoice& choice = choices[id];
        const std::size_t renames = node.renames();
        choice.renamesKept = below(renames);
        choice.othersKept = coins(node.pending.size() - renames);
        choice.length = below(node.lengths.size());
        choice.blocksKept = coins(node.blocks.size());
        choice.mode = below(node.pendingModes.size());
    }
    return choices;
}

std::string contentOf(const Node& node, const NodeChoice& choice)
{
    if (node.lengths.empty()) return node.durable;
    // Length and bytes are chosen apart, since a crash can leave a file grown without the bytes
    // that grew it. With "ab" synced and "cd" appended in the same block, length 2 gives "ab"
    // either way; length 4 gives "abcd" if the block is kept, and "ab" with two zero bytes if not.
    const std::size_t length = choice.length == 0 ? node.durable.size() : node.lengths[choice.length - 1];
    std::string content(length, '\0');
    for (std::size_t at = 0; at < length; ++at) {
        const std::size_t block = at / CrashStates::BLOCK_SIZE;
        const auto written = std::find(node.blocks.begin(), node.blocks.end(), block);
        const bool kept = written != node.blocks.end() && choice.blocksKept[written - node.blocks.begin()];
        if (kept) content[at] = at < node.live.size() ? node.live[at] : '\0';
        else content[at] = at < node.durable.size() ? node.durable[at] : '\0';
    }
    return content;
}

int modeOf(const Node& node, const NodeChoice& choice)
{
    return choice.mode == 0 ? node.durableMode : node.pendingModes[choice.mode - 1];
}

void buildFolder(const Model& model, const std::vector<NodeChoice>& choices, int id, const std::string& path,
                 Image& image)
{
    const Node& folder = model.nodes[id];
    const NodeChoice& choice = choices[id];
    std::map<std::string, int> entries = folder.durableEntries;
    // Each counter moves on for every change of its sort, kept or not, to stay in step with the
    // layout of the choice.
    std::size_t renameIndex = 0, otherIndex = 0;
    for (const Change& change : folder.pending) {
        const bool kept = change.kind == Change::RENAME ? renameIndex++ < choice.renamesKept
                                                        : choice.othersKept[otherIndex++];
        if (kept) applyChange(change, entries);
    }
    for (const auto& entry : entries) {
        const Node& node = model.nodes[entry.second];
        const std::string below = joined(path, entry.first);
        Item item;
        item.folder = node.folder;
        // Choices are looked up by node, so two names of one file show the same mode and bytes.
        item.mode = modeOf(node, choices[entry.second]);
        item.owner = node.owner;
        if (!node.folder) item.content = contentOf(node, choices[entry.second]);
        image[below] = item;
        // A folder is entered through its kept entry, so when that entry is lost, everything below
        // it is missing from the image as well.
        if (node.folder) buildFolder(model, choices, entry.second, below, image);
    }
}

Image imageOf(const Model& model, const std::vector<NodeChoice>& choices)
{
    Image image;
    buildFolder(model, choices, 0, std::string(), image);
    return image;
}

// Two independent 64-bit digests of an image, so that telling images apart
// needs no copy of each.
std::pair<std::uint64_t, std::uint64_t> digestOf(const Image& image)
{
    std::uint64_t fnv = 1469598103934665603ULL;
    std::uint64_t mix = 0x9e3779b97f4a7c15ULL;
    auto add = [&](const std::string& text) {
        for (unsigned char c : text) {
            fnv = (fnv ^ c) * 1099511628211ULL;
            mix = (mix ^ c) * 0xff51afd7ed558ccdULL;
            mix ^= mix >> 29;
        }
        // This closing round marks where a text stops; without it "ab" followed by "c" would
        // digest like "a" followed by "bc".
        fnv = (fnv ^ 0xff) * 1099511628211ULL;
        mix = (mix ^ 0xff) * 0xc4ceb9fe1a85ec53ULL;
    };
    for (const auto& entry : image) {
        add(entry.first);
        add(entry.second.folder ? "d" : "f");
        add(std::to_string(entry.second.mode));
        add(std::to_string(entry.second.owner));
        add(entry.second.content);
    }
    return std::make_pair(fnv, mix);
}

} // namespace

// ---- CrashStates ----------------------------------------------------------------------

CrashStates::CrashStates(const Image& before, const Trace& trace) : mBefore(before), mTrace(trace)
{
    // Replayed once whole, so that a trace the model does not take is refused here.
    modelAt(mBefore, mTrace, mTrace.steps.size());
}

// Counts choices, not distinct images: a new file whose name is lost still multiplies the count by
// its data and mode ways, though the image shows nothing of them.
std::uint64_t CrashStates::stateCount(std::size_t point) const
{
    const Model model = modelAt(mBefore, mTrace, point);
    std::uint64_t count = 1;
    for (const Node& node : model.nodes) count = times(count, times(namesWays(node), times(dataWays(node), modeWays(node))));
    return count;
}

// Choices that give an image already seen are not visited again, so visit may run far fewer times
// than there are choices. Returns true when all choices were tried, and false when their count was
// above exhaustiveUpTo and the two extremes and the random samples stood in for them.
bool CrashStates::forEachState(std::size_t point, const Bounds& bounds,
                               const std::function<void(const Image&)>& visit) const
{
    const Model model = modelAt(mBefore, mTrace, point);
    const std::uint64_t count = stateCount(point);
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto offer = [&](const std::vector<NodeChoice>& choices) {
        const Image image = imageOf(model, choices);
        if (seen.insert(digestOf(image)).second) visit(image);
    };
    if (count <= bounds.exhaustiveUpTo) {
        for (std::uint64_t index = 0; index < count; ++index) offer(choicesAt(model, index));
        return true;
    }
    offer(extremeChoices(model, false));
    offer(extremeChoices(model, true));
    // Adding the point gives neighbouring points different sequences under one seed: seed 2 at
    // point 7 starts from 2000013. The same seed and point offer the same states again.
    std::mt19937_64 random(bounds.seed * 1000003ULL + point);
    for (std::uint64_t sample = 0; sample < bounds.samples; ++sample) offer(randomChoices(model, random));
    return false;
}

Image CrashStates::runImage(std::size_t point) const
{
    const Model model = modelAt(mBefore, mTrace, point);
    // Not read from the live entries but built as the state that loses nothing, through the same
    // code as the crash states.
    return imageOf(model, extremeChoices(model, true));
}

std::vector<std::string> CrashStates::filesCutAtAPage(std::size_t point) const
{
    const Model model = modelAt(mBefore, mTrace, point);
    std::vector<std::string> found;
    // A lambda cannot name itself, hence the std::function captured by reference. The walk follows
    // the live entries, so files are listed under the names the run sees at this point.
    std::function<void(int, const std::string&)> walk = [&](int id, const std::string& path) {
        for (const auto& entry : model.nodes[id].liveEntries) {
            const Node& node = model.nodes[entry.second];
            const std::string below = joined(path, entry.first);
            if (node.folder) walk(entry.second, below);
            else if (node.cutAtAPage) found.push_back(below);
        }
    };
    walk(0, std::string());
    return found;
}

std::vector<Version> CrashStates::versions(const std::string& path) const
{
    // One model is carried through the trace. A version is added when the path appears, vanishes
    // or its item changes, so it holds from its stepsDone up to the next one's, and content that
    // comes back later is listed anew. The first version has stepsDone 0 even when the path does
    // not exist yet.
    Model model(mBefore);
    auto current = [&](std::size_t stepsDone) {
        Version version;
        version.stepsDone = stepsDone;
        const int id = model.resolve(path);
        if (id < 0) return version;
        const Node& node = model.nodes[id];
        version.present = true;
        version.item.folder = node.folder;
        version.item.mode = node.liveMode;
        version.item.owner = node.owner;
        // A folder's content stays empty, so a file added to a folder makes no new version of that
        // folder.
        if (!node.folder) version.item.content = node.live;
        return version;
    };
    std::vector<Version> found{current(0)};
    for (std::size_t i = 0; i < mTrace.steps.size(); ++i) {
        model.apply(mTrace.steps[i]);
        const Version now = current(i + 1);
        // This refers into found and must not be used after the push_back, which may move the
        // elements.
        const Version& last = found.back();
        if (now.present != last.present || (now.present && now.item != last.item)) found.push_back(now);
    }
    return found;
}

// A crash may leave any version from the one last reported done up to the newest the run had made.
// With versions starting at steps 0, 3, 5 and 9, a promise at 3 and point 7, low is 1 and high is
// 2: the versions of steps 3 and 5. Without a promise by that point, low is the starting version.
std::pair<std::size_t, std::size_t> CrashStates::allowedVersions(const std::string& path, std::size_t point) const
{
    std::size_t promised = 0;
    for (std::size_t done : mTrace.promises)
        if (done <= point) promised = std::max(promised, done);
    const std::vector<Version> all = versions(path);
    std::size_t low = 0, high = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].stepsDone <= promised) low = i;
        if (all[i].stepsDone <= point) high = i;
    }
    return std::make_pair(low, high);
}

// ---- images on disk -------------------------------------------------------------------

Image readImage(const std::string& root)
{
    Image image;
    const fs::path base = fs::u8path(root);
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        // The generic form has '/' on every platform, which is where parentOf and the model split
        // paths.
        const std::string path = fs::relative(it->path(), base).generic_u8string();
        // Looks at the entry itself; status() would follow a link and hide it from the test below.
        const fs::file_status status = it->symlink_status();
        Item item;
        if (fs::is_symlink(status)) throw std::runtime_error("a link in a recorded folder: " + path);
        item.folder = fs::is_directory(status);
#if !defined(_WIN32)
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) throw std::runtime_error("cannot read " + path);
        // The mask keeps the permission, set-id and sticky bits and drops the file type.
        item.mode = static_cast<int>(info.st_mode & 07777);
        item.owner = static_cast<int>(info.st_uid);
#else
        (void)status;
#endif
        if (!item.folder) {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream bytes;
            // For an empty file this sets the failbit of bytes, because no character was moved.
            // The empty content is still right, so that bit must not be taken for a read error.
            bytes << in.rdbuf();
            item.content = bytes.str();
        }
        image[path] = item;
    }
    return image;
}

void writeImage(const Image& image, const std::string& root)
{
    const fs::path base = fs::u8path(root);
    // The map gives "a" before "a/b", so a folder exists before its contents are written.
    // create_directory makes a single level, which is why the root has to exist beforehand.
    for (const auto& entry : image) {
        const fs::path path = base / fs::u8path(entry.first);
        if (entry.second.folder) {
            fs::create_directory(path);
        } else {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(entry.second.content.data(), static_cast<std::streamsize>(entry.second.content.size()));
            if (!out) throw std::runtime_error("cannot write " + path.u8string());
        }
#if !defined(_WIN32)
        // As root the folders are written with their modes and owners at
        // once: the files below are written by root whatever they allow.
        if (!entry.second.folder || entry.second.mode != 0)
            fs::permissions(path, static_cast<fs::perms>(entry.second.mode & 07777));
        // Giving a file to another user normally takes root, so under other users the owner stays
        // as created. A group of -1 leaves the group unchanged.
        if (entry.second.owner >= 0 && ::geteuid() == 0 &&
            ::lchown(path.c_str(), static_cast<uid_t>(entry.second.owner), static_cast<gid_t>(-1)) != 0)
            throw std::runtime_error("cannot give " + path.u8string() + " its owner");
#endif
    }
}

int currentOwner()
{
#if defined(_WIN32)
    return -1;
#else
    return static_cast<int>(::geteuid());
#endif
}

std::string describe(const Image& image)
{
    std::ostringstream out;
    for (const auto& entry : image) {
        out << "  " << entry.first;
        if (entry.second.folder) out << "/";
        else out << " (" << entry.second.content.size() << " bytes)";
        // A folder's mode is 0 when the run made it and set none.
        if (entry.second.mode != 0) out << " mode " << std::oct << entry.second.mode << std::dec;
        if (entry.second.owner >= 0) out << " owner " << entry.second.owner;
        out << "\n";
    }
    return out.str();
}

// ---- records as text --------------------------------------------------------------------
//
// One line each, fields separated by one blank; a path "." is the root, bytes
// are hexadecimal ("-" for none), modes octal, owners (user ids) decimal and
// left out when not recorded:
//   item-folder PATH MODE [OWNER]      the image before
//   item-file PATH MODE BYTES [OWNER]
//   created PATH MODE [OWNER] | written PATH BYTES | synced PATH | mode PATH MODE
//   renamed PATH TARGET | renamed-through PATH TARGET | removed PATH
//   folder PATH [MODE [OWNER]] | folder-synced PATH
//   data-synced PATH | linked PATH TARGET
//   promised                           a change reported done here
// Lines starting with '#' are comments.

namespace {

// Indexed by the value of FileOperationKind when writing, and the position found is cast back to
// it when reading, so the words must stay in the order of that enum.
const char* const KIND_WORDS[] = {"created", "written",       "synced",      "mode",  "renamed", "renamed-through",
                                  "removed", "folder",        "folder-synced", "data-synced", "linked"};

std::string hexOf(const std::string& bytes)
{
    // Fields are read back with >>, which skips blanks: an empty field would vanish and the one
    // after it would take its place.
    if (bytes.empty()) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // As a signed char, a byte from 0x80 up would be negative and give a negative index into
    // digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool bytesOf(const std::string& hex, std::string& bytes)
{
    bytes.clear();
    if (hex == "-") return true;
    if (hex.size() % 2 != 0) return false;
    // Takes digits and lowercase a to f, and gives -1 for anything else. "1f" becomes 1 * 16 + 15
    // = 31.
    auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]), low = value(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    return true;
}

// An empty path could not be read back as a field, so the root is written as ".".
std::string pathWord(const std::string& path) { return path.empty() ? "." : path; }
std::string pathOf(const std::string& word) { return word == "." ? std::string() : word; }

std::string octal(int mode)
{
    std::ostringstream out;
    out << std::oct << mode;
    return out.str();
}

// Brings its own leading blank, so that an owner left out leaves nothing on the line.
std::string ownerWord(int owner) { return owner >= 0 ? " " + std::to_string(owner) : std::string(); }

} // namespace

std::string writeRecord(const Image& before, const Trace& trace)
{
    std::ostringstream out;
    for (const auto& entry : before) {
        if (entry.second.folder)
            out << "item-folder " << pathWord(entry.first) << " " << octal(entry.second.mode)
                << ownerWord(entry.second.owner) << "\n";
        else
            out << "item-file " << pathWord(entry.first) << " " << octal(entry.second.mode) << " "
                << hexOf(entry.second.content) << ownerWord(entry.second.owner) << "\n";
    }
    std::size_t promise = 0;
    // Runs one turn past the last step to write promises made at the very end. A promise of 2
    // comes after two step lines. The promises must be in ascending order, because they are
    // matched by equality as i goes up.
    for (std::size_t i = 0; i <= trace.steps.size(); ++i) {
        while (promise < trace.promises.size() && trace.promises[promise] == i) {
            out << "promised\n";
            ++promise;
        }
        if (i == trace.steps.size()) break;
        const Step& step = trace.steps[i];
        out << KIND_WORDS[step.kind] << " " << pathWord(step.path);
        switch (step.kind) {
        case tarn::os::FILE_CREATED:
        case tarn::os::FOLDER_MADE:
            out << " " << octal(step.mode) << ownerWord(step.owner);
            break;
        case tarn::os::MODE_CHANGED:
            out << " " << octal(step.mode);
            break;
        case tarn::os::FILE_WRITTEN:
            out << " " << hexOf(step.data);
            break;
        case tarn::os::ENTRY_RENAMED:
        case tarn::os::ENTRY_RENAMED_THROUGH:
        case tarn::os::ENTRY_LINKED:
            out << " " << pathWord(step.target);
            break;
        default:
            break;
        }
        out << "\n";
    }
    return out.str();
}

bool readRecord(const std::string& text, Image& before, Trace& trace, std::string& error)
{
    // On failure both results hold what was read before the bad line. The checks here cover the
    // text alone; whether the steps fit the image shows when a CrashStates replays them.
    before.clear();
    trace = Trace();
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        // getline leaves the carriage return of CRLF line ends in place, and it would turn up as a
        // character of its own on an otherwise empty line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string word, path, third, fourth, fifth;
        // Missing fields leave their strings empty, which is how an optional mode or owner is seen
        // to be absent.
        fields >> word >> path >> third >> fourth >> fifth;
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        auto modeOf = [&](const std::string& field, int& mode) {
            char* end = nullptr;
            const long value = std::strtol(field.c_str(), &end, 8);
            // end stops at the first character that is not an octal digit, so "648" is refused.
            if (field.empty() || *end != '\0' || value < 0 || value > 07777) return false;
            mode = static_cast<int>(value);
            return true;
        };
        // An owner that is not there stays -1.
        auto ownerOf = [&](const std::string& field, int& owner) {
            if (field.empty()) return true;
            char* end = nullptr;
            const long value = std::strtol(field.c_str(), &end, 10);
            if (*end != '\0' || value < 0 || value > 0x7fffffffL) return false;
            owner = static_cast<int>(value);
            return true;
        };
        if (word == "promised") {
            // The steps read so far are the steps done when the change was reported, the same
            // count that writeRecord matches against.
            trace.promises.push_back(trace.steps.size());
            continue;
        }
        if (word == "item-folder" || word == "item-file") {
            Item item;
            item.folder = word == "item-folder";
            if (path.empty() || !modeOf(third, item.mode)) return fail("an item needs a path and a mode");
            if (!item.folder && !bytesOf(fourth, item.content)) return fail("a file item needs its bytes");
            if (!ownerOf(item.folder ? fourth : fifth, item.owner)) return fail("an owner is a user id");
            // Items are stored by path, so their order in the text does not matter, and a repeated
            // path takes the last item.
            before[pathOf(path)] = item;
            continue;
        }
        const auto kind = std::find(std::begin(KIND_WORDS), std::end(KIND_WORDS), word);
        if (kind == std::end(KIND_WORDS) || path.empty()) return fail("not an operation: " + line);
        Step step;
        step.kind = static_cast<FileOperationKind>(kind - std::begin(KIND_WORDS));
        step.path = pathOf(path);
        switch (step.kind) {
        case tarn::os::FILE_CREATED:
        case tarn::os::MODE_CHANGED:
            if (!modeOf(third, step.mode)) return fail("a mode is needed");
            if (!ownerOf(fourth, step.owner)) return fail("an owner is a user id");
            break;
        case tarn::os::FOLDER_MADE:
            // Without a mode the step keeps its default. Fields are told apart by position, so an
            // owner can be given only after a mode.
            if (!third.empty() && !modeOf(third, step.mode)) return fail("a folder's mode is octal");
            if (!ownerOf(fourth, step.owner)) return fail("an owner is a user id");
            break;
        case tarn::os::FILE_WRITTEN:
            if (!bytesOf(third, step.data)) return fail("bytes in hexadecimal are needed");
            break;
        case tarn::os::ENTRY_RENAMED:
        case tarn::os::ENTRY_RENAMED_THROUGH:
        case tarn::os::ENTRY_LINKED:
            if (third.empty()) return fail("a rename or a link needs its target");
            step.target = pathOf(third);
            break;
        default:
            break;
        }
        trace.steps.push_back(step);
    }
    return true;
}

} // namespace crash
} // namespace test
} // namespace tarn
