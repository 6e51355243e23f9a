// The crash-state simulator's model on small traces made by hand: which
// states it allows after a cut, and which it never allows, for each rule of
// the model (crash_states.h); its bound and sampling; the versions a cut may
// leave; records as text.
#include "crash_states.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace crash = tarn::test::crash;
using tarn::os::FileOperationKind;

namespace {

// The meaning of extra depends on the kind: it becomes the data of a write and the new name of a
// rename or link. For other kinds it is dropped, so a test that needs a mode passes an empty
// string there. The owner stays at its default, and a test that wants one sets it on the returned
// step.
crash::Step step(FileOperationKind kind, const std::string& path, const std::string& extra = std::string(), int mode = 0)
{
    crash::Step made;
    made.kind = kind;
    made.path = path;
    if (kind == tarn::os::FILE_WRITTEN) made.data = extra;
    if (kind == tarn::os::ENTRY_RENAMED || kind == tarn::os::ENTRY_RENAMED_THROUGH || kind == tarn::os::ENTRY_LINKED)
        made.target = extra;
    made.mode = mode;
    return made;
}

// The trace carries no promises; a test about what was reported done adds them afterwards.
crash::Trace traceOf(const std::vector<crash::Step>& steps)
{
    crash::Trace trace;
    trace.steps = steps;
    return trace;
}

// The default mode matches the 0600 that the tests give to FILE_CREATED, so a file made in a trace
// can equal one built here when whole images are compared.
crash::Item file(const std::string& content, int mode = 0600)
{
    crash::Item item;
    item.content = content;
    item.mode = mode;
    return item;
}

crash::Item folder()
{
    crash::Item item;
    item.folder = true;
    return item;
}

// Every distinct image the model allows at the point.
std::vector<crash::Image> statesAt(const crash::CrashStates& states, std::size_t point)
{
    crash::Bounds everything;
    // With the bound at the largest value no sampling takes place. Each state is copied into the
    // result, so the traces must stay small: twelve independent creations already give 4096
    // images.
    everything.exhaustiveUpTo = UINT64_MAX;
    std::vector<crash::Image> images;
    states.forEachState(point, everything, [&](const crash::Image& image) { images.push_back(image); });
    return images;
}

// What the images hold at the path: its content, or "absent".
std::set<std::string> contentsAt(const std::vector<crash::Image>& images, const std::string& path)
{
    std::set<std::string> contents;
    for (const crash::Image& image : images) {
        const auto found = image.find(path);
        // The word "absent" stands for a missing name, which keeps it apart from a file that
        // exists and is empty. No test may use that word as content.
        contents.insert(found == image.end() ? "absent" : found->second.content);
    }
    return contents;
}

} // namespace

// A point counts the steps already run: point 3 lies after the write and before the file's sync,
// point 4 after the sync.
TEST(CrashModel, AWriteNotSyncedIsLostKeptOrKeptInWholeBlocks)
{
    const std::string data(1200, 'n');   // three blocks, the last one in part
    // The folder is synced before the write so that the name "f" is durable. Otherwise "absent"
    // would be among the contents at point 3 too.
    const crash::CrashStates states(crash::Image(), traceOf({step(tarn::os::FILE_CREATED, "f", "", 0600),
                                                             step(tarn::os::FOLDER_SYNCED, ""),
                                                             step(tarn::os::FILE_WRITTEN, "f", data),
                                                             step(tarn::os::FILE_SYNCED, "f")}));
    // The empty text is the write lost altogether, with the length not grown. That differs from
    // kept == 0 below, where the length has grown and all bytes read as zero, so nine contents are
    // expected.
    std::set<std::string> expected{""};
    // Each of the three bits of kept stands for one block of the data. With kept == 5 the first
    // and third blocks hold 'n' and the middle one holds zeros; the full length is there in each
    // case.
    for (int kept = 0; kept < 8; ++kept) {
        std::string content(data.size(), '\0');
        for (std::size_t at = 0; at < content.size(); ++at)
            if (kept & (1 << (at / crash::CrashStates::BLOCK_SIZE))) content[at] = 'n';
        expected.insert(content);
    }
    EXPECT_EQ(expected, contentsAt(statesAt(states, 3), "f"));
    EXPECT_EQ(std::set<std::string>{data}, contentsAt(statesAt(states, 4), "f"));
}

// A write not synced may also leave the file's length at any page boundary
// it crossed (ext4 and XFS write a file's pages out one by one), never at
// one it only reached or started from.
TEST(CrashModel, AWriteNotSyncedMayLeaveTheLengthAtAPageBoundaryItCrossed)
{
    struct Case {
        // The file starts with the synced bytes, and the write appends the written ones. From 3000
        // bytes, 5500 more end at 8500 and cross 4096 and 8192, so four lengths are possible. From
        // 4096, another 4096 start on one boundary and end on the next, which crosses none and
        // leaves only the two end lengths.
        std::size_t synced, written;
        std::set<std::size_t> lengths;
    };
    // Kept to a few blocks per write: every state is taken.
    const Case cases[] = {
        {0, 5000, {0, 4096, 5000}},
        {3000, 5500, {3000, 4096, 8192, 8500}},
        {100, 3000, {100, 3100}},
        {4000, 200, {4000, 4096, 4200}},
        {0, 4096, {0, 4096}},
        {4096, 4096, {4096, 8192}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.synced) + " synced, " + std::to_string(c.written) + " written");
        // What the starting image holds counts as already on the disk, so no state is shorter than
        // the synced length.
        const crash::Image before{{"f", file(std::string(c.synced, 'o'))}};
        const crash::CrashStates states(before, traceOf({step(tarn::os::FILE_WRITTEN, "f", std::string(c.written, 'n'))}));
        std::set<std::size_t> lengths;
        for (const crash::Image& image : statesAt(states, 1)) lengths.insert(image.at("f").content.size());
        EXPECT_EQ(c.lengths, lengths);
        // Two lengths are just the old and the new one; a third can only be a page boundary
        // between them. Exactly then filesCutAtAPage must name the file.
        const bool cut = c.lengths.size() > 2;
        EXPECT_EQ(cut ? std::vector<std::string>{"f"} : std::vector<std::string>(), states.filesCutAtAPage(1));
    }
}

// A data-only sync (fdatasync) makes the bytes durable and leaves a mode set
// before it unsynced.
TEST(CrashModel, ADataSyncKeepsTheBytesAndNotTheMode)
{
    const crash::Image before{{"f", file("x", 0600)}};
    // The mode change comes before the write, so it is the kind of sync, not the order of the
    // steps, that leaves the mode open at point 3.
    const crash::CrashStates states(before, traceOf({step(tarn::os::MODE_CHANGED, "f", "", 0666),
                                                     step(tarn::os::FILE_WRITTEN, "f", "y"),
                                                     step(tarn::os::FILE_DATA_SYNCED, "f")}));
    const std::vector<crash::Image> cut = statesAt(states, 3);
    EXPECT_EQ(std::set<std::string>{"xy"}, contentsAt(cut, "f"));
    std::set<int> modes;
    for (const crash::Image& image : cut) modes.insert(image.at("f").mode);
    EXPECT_EQ((std::set<int>{0600, 0666}), modes);
}

// A link gives a file a further name, a name change of its folder like any
// other; the owner a creation records stays with what it made.
TEST(CrashModel, ALinkIsANameChangeAndAnOwnerStaysWithItsFile)
{
    crash::Step made = step(tarn::os::FOLDER_MADE, "d", "", 0770);
    made.owner = 1234;
    // The link's path is the existing name and its target the new one. Both "g" and "d" are
    // entries of the top folder, written as the empty path, so its one sync settles both and
    // leaves a single state at point 3.
    const crash::CrashStates states(crash::Image{{"f", file("v")}},
                                    traceOf({step(tarn::os::ENTRY_LINKED, "f", "g"), made,
                                             step(tarn::os::FOLDER_SYNCED, "")}));
    EXPECT_EQ((std::set<std::string>{"absent", "v"}), contentsAt(statesAt(states, 1), "g"));
    const std::vector<crash::Image> synced = statesAt(states, 3);
    ASSERT_EQ(1u, synced.size());
    EXPECT_EQ("v", synced.front().at("g").content);
    EXPECT_EQ(1234, synced.front().at("d").owner);
    EXPECT_EQ(0770, synced.front().at("d").mode);
}

// Syncing a file secures its content but not its name. At point 4 "new" may therefore be missing,
// yet if it is there it holds "n" and is never empty.
TEST(CrashModel, ANameChangeIsDurableOnceItsFolderIsSynced)
{
    crash::Image before{{"old", file("o")}};
    const crash::CrashStates states(before, traceOf({step(tarn::os::FILE_CREATED, "new", "", 0600),
                                                     step(tarn::os::FILE_WRITTEN, "new", "n"),
                                                     step(tarn::os::FILE_SYNCED, "new"),
                                                     step(tarn::os::ENTRY_REMOVED, "old"),
                                                     step(tarn::os::FOLDER_SYNCED, "")}));
    const std::vector<crash::Image> cut = statesAt(states, 4);
    EXPECT_EQ((std::set<std::string>{"absent", "n"}), contentsAt(cut, "new"));
    EXPECT_EQ((std::set<std::string>{"absent", "o"}), contentsAt(cut, "old"));
    // The creation and the removal concern different names, so each is kept or lost by itself: two
    // times two states, although both are in one folder.
    EXPECT_EQ(4u, cut.size());
    const std::vector<crash::Image> synced = statesAt(states, 5);
    ASSERT_EQ(1u, synced.size());
    EXPECT_EQ((crash::Image{{"new", file("n")}}), synced.front());
}

// Neither folder is synced, so all four combinations must appear, including the later creation
// kept while the earlier one is lost.
TEST(CrashModel, ChangesOfDifferentFoldersAreKeptIndependently)
{
    crash::Image before{{"a", folder()}, {"b", folder()}};
    const crash::CrashStates states(
        before, traceOf({step(tarn::os::FILE_CREATED, "a/x", "", 0600), step(tarn::os::FILE_CREATED, "b/y", "", 0600)}));
    std::set<std::pair<bool, bool>> seen;
    for (const crash::Image& image : statesAt(states, 2)) seen.insert({image.count("a/x") == 1, image.count("b/y") == 1});
    EXPECT_EQ((std::set<std::pair<bool, bool>>{{false, false}, {false, true}, {true, false}, {true, true}}), seen);
}

// The second rename needs the name the first one gives, so it cannot be kept alone. The states are
// no rename, the first, or both, which leave the file as "x", "y" or "z".
TEST(CrashModel, TheRenamesOfOneFolderKeepTheirOrder)
{
    crash::Image before{{"x", file("v")}};
    const crash::CrashStates states(
        before, traceOf({step(tarn::os::ENTRY_RENAMED, "x", "y"), step(tarn::os::ENTRY_RENAMED, "y", "z")}));
    std::set<std::string> names;
    for (const crash::Image& image : statesAt(states, 2)) {
        // A rename is all or nothing: no state shows the file under both names or under none. The
        // check also guards the begin() below against an empty image.
        ASSERT_EQ(1u, image.size()) << "the file under two names: " << crash::describe(image);
        names.insert(image.begin()->first);
    }
    EXPECT_EQ((std::set<std::string>{"x", "y", "z"}), names);
}

// A rename written through (Windows: MoveFileExW with MOVEFILE_WRITE_THROUGH)
// is on the disk when it returns, with the creation of the file it renames;
// another name's change of the same folder may still be lost.
TEST(CrashModel, ARenameWrittenThroughIsDurableWithWhatItDependsOn)
{
    crash::Image before{{"s", file("old")}, {"x", file("x")}};
    // No folder sync follows, so only the written-through rename can make "s" hold the new
    // content. The removal of "x" is there as the unrelated change that stays open.
    const crash::CrashStates states(before, traceOf({step(tarn::os::FILE_CREATED, "t", "", 0600),
                                                     step(tarn::os::FILE_WRITTEN, "t", "new"),
                                                     step(tarn::os::FILE_SYNCED, "t"),
                                                     step(tarn::os::ENTRY_REMOVED, "x"),
                                                     step(tarn::os::ENTRY_RENAMED_THROUGH, "t", "s")}));
    const std::vector<crash::Image> cut = statesAt(states, 5);
    EXPECT_EQ(std::set<std::string>{"new"}, contentsAt(cut, "s"));
    EXPECT_EQ(std::set<std::string>{"absent"}, contentsAt(cut, "t"));
    EXPECT_EQ((std::set<std::string>{"absent", "x"}), contentsAt(cut, "x"));
}

// The sync of "d" secures the entry of "d/f" but not the entry of "d" itself, which belongs to the
// top folder and is never synced here. Hence there are two states, nothing at all or the folder
// with its complete file, and never "d/f" without "d".
TEST(CrashModel, AFolderWhoseEntryIsLostIsLostWithEverythingInIt)
{
    const crash::CrashStates states(crash::Image(), traceOf({step(tarn::os::FOLDER_MADE, "d"),
                                                             step(tarn::os::FILE_CREATED, "d/f", "", 0600),
                                                             step(tarn::os::FILE_WRITTEN, "d/f", "data"),
                                                             step(tarn::os::FILE_SYNCED, "d/f"),
                                                             step(tarn::os::FOLDER_SYNCED, "d")}));
    const std::vector<crash::Image> cut = statesAt(states, 5);
    ASSERT_EQ(2u, cut.size());
    // The indexes rely on forEachState giving the state with nothing kept first.
    EXPECT_EQ(crash::Image(), cut[0]);
    EXPECT_EQ((crash::Image{{"d", folder()}, {"d/f", file("data")}}), cut[1]);
}

// A full file sync covers the mode as well, unlike the data-only sync above: both modes are
// possible at point 1 and only 0666 at point 2.
TEST(CrashModel, AModeChangeIsDurableOnceItsFileIsSynced)
{
    crash::Image before{{"f", file("x", 0600)}};
    const crash::CrashStates states(before,
                                    traceOf({step(tarn::os::MODE_CHANGED, "f", "", 0666), step(tarn::os::FILE_SYNCED, "f")}));
    std::set<int> modes;
    for (const crash::Image& image : statesAt(states, 1)) modes.insert(image.at("f").mode);
    EXPECT_EQ((std::set<int>{0600, 0666}), modes);
    const std::vector<crash::Image> synced = statesAt(states, 2);
    ASSERT_EQ(1u, synced.size());
    EXPECT_EQ(0666, synced.front().at("f").mode);
}

TEST(CrashModel, BeyondTheBoundTheExtremesAndSamplesAreTaken)
{
    std::vector<crash::Step> steps;
    for (int i = 0; i < 12; ++i) steps.push_back(step(tarn::os::FILE_CREATED, "f" + std::to_string(i), "", 0600));
    const crash::CrashStates states(crash::Image(), traceOf(steps));
    // Twelve creations of different names are kept or lost independently, which gives 2 to the
    // power of 12 states.
    ASSERT_EQ(4096u, states.stateCount(12));

    crash::Bounds bounds;
    bounds.exhaustiveUpTo = 100;
    bounds.samples = 50;
    std::vector<crash::Image> sampled;
    EXPECT_FALSE(states.forEachState(12, bounds, [&](const crash::Image& image) { sampled.push_back(image); }));
    // At most the two extremes and 50 samples are taken. The lower limit is looser, which leaves
    // room for samples that fall on the same state.
    EXPECT_LE(sampled.size(), 52u);
    EXPECT_GT(sampled.size(), 40u);
    // The extremes come first and in this order: nothing kept, then everything kept, which is the
    // image the run itself had reached.
    EXPECT_EQ(crash::Image(), sampled[0]);
    EXPECT_EQ(states.runImage(12), sampled[1]);

    // The bound is inclusive: with exactly 4096 states allowed, all are visited and the call
    // returns true.
    bounds.exhaustiveUpTo = 4096;
    std::size_t all = 0;
    EXPECT_TRUE(states.forEachState(12, bounds, [&](const crash::Image&) { ++all; }));
    EXPECT_EQ(4096u, all);
}

// A version is a state that "s" itself passes through: "v0", then "v1" by the rename, then gone by
// the removal. The steps on "t1" before the rename add none.
TEST(CrashModel, TheVersionsACutMayLeaveStartAtTheLastOneReportedDone)
{
    crash::Image before{{"s", file("v0")}};
    crash::Trace trace = traceOf({step(tarn::os::FILE_CREATED, "t1", "", 0600), step(tarn::os::FILE_WRITTEN, "t1", "v1"),
                                  step(tarn::os::FILE_SYNCED, "t1"), step(tarn::os::ENTRY_RENAMED, "t1", "s"),
                                  step(tarn::os::FOLDER_SYNCED, ""), step(tarn::os::ENTRY_REMOVED, "s")});
    // The promise says that after five steps the change was reported done, so from that point on
    // "v0" is no longer an allowed outcome.
    trace.promises = {5};
    const crash::CrashStates states(before, trace);
    const std::vector<crash::Version> versions = states.versions("s");
    ASSERT_EQ(3u, versions.size());
    EXPECT_EQ("v0", versions[0].item.content);
    EXPECT_EQ("v1", versions[1].item.content);
    EXPECT_FALSE(versions[2].present);
    // The pairs are the first and last allowed index into versions. The rename widens the range to
    // 0..1 at point 4, the promise raises its start to 1 at point 5, and the unsynced removal adds
    // index 2 at point 6.
    EXPECT_EQ((std::make_pair<std::size_t, std::size_t>(0, 0)), states.allowedVersions("s", 3));
    EXPECT_EQ((std::make_pair<std::size_t, std::size_t>(0, 1)), states.allowedVersions("s", 4));
    EXPECT_EQ((std::make_pair<std::size_t, std::size_t>(1, 1)), states.allowedVersions("s", 5));
    EXPECT_EQ((std::make_pair<std::size_t, std::size_t>(1, 2)), states.allowedVersions("s", 6));
}

// The constructor itself throws, so no states can be asked of such a trace. The three cases are a
// rename from one folder to another, a write to a file that does not exist, and a file created
// beneath another file.
TEST(CrashModel, ATraceOutsideTheModelIsRefused)
{
    const crash::Image before{{"a", folder()}, {"b", folder()}, {"a/f", file("x")}};
    EXPECT_THROW(crash::CrashStates(before, traceOf({step(tarn::os::ENTRY_RENAMED, "a/f", "b/f")})), std::runtime_error);
    EXPECT_THROW(crash::CrashStates(before, traceOf({step(tarn::os::FILE_WRITTEN, "a/missing", "x")})),
                 std::runtime_error);
    EXPECT_THROW(crash::CrashStates(before, traceOf({step(tarn::os::FILE_CREATED, "a/f/below", "", 0600)})),
                 std::runtime_error);
}

TEST(CrashModel, ARecordReadsBackAsItWasWritten)
{
    // The length is given because the content starts with a NUL byte, which would otherwise end it
    // at once.
    crash::Image before{{"s", folder()}, {"s/f", file(std::string("\0\x01\xff bytes", 9), 0644)}};
    before["s"].owner = 0;
    before["s/f"].owner = 1001;
    // The trace only has to survive as text and is not run through the model. It includes the
    // empty path of the top folder, and data of a NUL, line breaks and a blank, which a record
    // made of lines and words could easily lose.
    crash::Trace trace = traceOf({step(tarn::os::FOLDER_MADE, "s/d"), step(tarn::os::FOLDER_MADE, "s/e", "", 0750),
                                  step(tarn::os::MODE_CHANGED, "s/d", "", 0770),
                                  step(tarn::os::FOLDER_SYNCED, ""), step(tarn::os::FILE_CREATED, "s/t", "", 0600),
                                  step(tarn::os::FILE_WRITTEN, "s/t", std::string("\0\n\r ", 4)),
                                  step(tarn::os::FILE_DATA_SYNCED, "s/t"), step(tarn::os::ENTRY_LINKED, "s/t", "s/u"),
                                  step(tarn::os::FILE_SYNCED, "s/t"), step(tarn::os::ENTRY_RENAMED_THROUGH, "s/t", "s/f"),
                                  step(tarn::os::ENTRY_REMOVED, "s/f"), step(tarn::os::FOLDER_SYNCED, "s")});
    // These indexes are the creations of "s/e" and "s/t"; a step inserted before them must move
    // them along. The other steps keep the default owner, so both forms are written and read.
    trace.steps[1].owner = 1001;
    trace.steps[4].owner = 0;
    trace.promises = {0, 7, 9};
    crash::Image readBefore;
    crash::Trace read;
    std::string error;
    ASSERT_TRUE(crash::readRecord(crash::writeRecord(before, trace), readBefore, read, error)) << error;
    EXPECT_EQ(before, readBefore);
    EXPECT_EQ(trace.promises, read.promises);
    // The loop below indexes both lists, so a difference in length has to end the test here.
    ASSERT_EQ(trace.steps.size(), read.steps.size());
    for (std::size_t i = 0; i < trace.steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace.steps[i].kind, read.steps[i].kind);
        EXPECT_EQ(trace.steps[i].path, read.steps[i].path);
        EXPECT_EQ(trace.steps[i].target, read.steps[i].target);
        EXPECT_EQ(trace.steps[i].data, read.steps[i].data);
        EXPECT_EQ(trace.steps[i].mode, read.steps[i].mode);
        EXPECT_EQ(trace.steps[i].owner, read.steps[i].owner);
    }

    // Each line breaks one rule: a digit that is not hexadecimal, a rename without its target, a
    // creation without its mode, an unknown word, a mode that is not octal, a negative owner, and
    // a link without its target.
    for (const char* broken : {"written s/t 0g\n", "renamed s/t\n", "created s/t\n", "grown s/t\n", "folder s/d 9\n",
                               "created s/t 600 -1\n", "linked s/t\n"}) {
        SCOPED_TRACE(broken);
        // The comment line in front puts the broken line second, so the error must count comment
        // lines too when it names the place.
        EXPECT_FALSE(crash::readRecord(std::string("# a comment\n") + broken, readBefore, read, error));
        EXPECT_NE(std::string::npos, error.find("line 2")) << error;
    }
}
