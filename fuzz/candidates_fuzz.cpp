// Fuzz target: the raw text of a cascading group and the request key of
// GenerateCandidates. The input is "feature\nversion\ngroup text"; its first
// byte picks the request type and whether the group text is given or the
// group of the last call kept. The calling account holds some features in
// the store. Properties:
//   - the call succeeds (the store is fine) and ends;
//   - for the two served request types, every ";"-separated piece of the
//     output is the request key or a member of the group, and no piece
//     comes twice;
//   - other request types append nothing.
#include "fuzz_support.h"

#include <tarncascade/cascade_util.h>
#include <tarncascade/store_api.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        pieces.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return pieces;
        from = at + 1;
    }
}

// The members the engine takes from a group text: up to the first empty item.
std::set<std::string> membersOf(const std::string& group)
{
    std::set<std::string> members;
    for (const std::string& member : split(group, ';')) {
        if (member.empty()) break;
        members.insert(member);
    }
    return members;
}

CTarnCascadeUtil& engine()
{
    static CTarnCascadeUtil* util = [] {
        tarn::fuzz::storeFolder();
        const TStr me = TStr(tarn::fuzz::currentAccount());
        tarncascadeSetCheckoutInfo("A:1", me, TStr::number(1), "1");
        tarncascadeSetCheckoutInfo("B", me, TStr::number(1), "1");
        tarncascadeSetBorrowInfo("C", me, "2000000000");
        tarncascadeSetBorrowInfo("A", me, "2000000000");
        return new CTarnCascadeUtil();
    }();
    return *util;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    CTarnCascadeUtil& util = engine();
    static std::set<std::string> lastMembers;

    const std::uint8_t mode = data[0];
    const std::string rest = tarn::fuzz::textOf(data + 1, size - 1);
    const std::size_t first = rest.find('\n');
    const std::size_t second = first == std::string::npos ? std::string::npos : rest.find('\n', first + 1);
    const std::string feature = rest.substr(0, first);
    const std::string version = first == std::string::npos ? "" : rest.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    const std::string group = second == std::string::npos ? "" : rest.substr(second + 1);
    // Mostly the two served types; now and then any other value.
    const int type = (mode & 0x80) ? static_cast<int>(static_cast<std::int8_t>(mode << 1)) : (mode & 1);
    const bool keepGroup = (mode & 0x40) != 0;
    const std::string given = keepGroup ? std::string() : group;

    const std::string before = (mode & 0x20) ? "caller's text" : "";
    TStr candidates = TStr(before);
    const tarnCASCADESTATUS status = util.GenerateCandidates(
        static_cast<RequestType>(type), TStr(feature), TStr(version),
        TStr(given.data(), static_cast<int>(given.size()), 0), candidates);
    tarn::fuzz::require(status == CASCADE_SUCCESS, "candidates are generated");
    if (!given.empty()) lastMembers = membersOf(given);

    const std::string output = candidates.str();
    tarn::fuzz::require(output.compare(0, before.size(), before) == 0, "the caller's text stays in front");
    const std::string appended = output.substr(before.size());
    if (type != REQUEST_CANDIDATES && type != REQUEST_HELD_CANDIDATES) {
        tarn::fuzz::require(appended.empty(), "a request type not served appends nothing");
        return 0;
    }
    const std::string requestKey = feature + ":" + version;
    // A key holding ";" cannot be told apart from two pieces.
    if (appended.empty() || requestKey.find(';') != std::string::npos) return 0;
    std::set<std::string> seen;
    for (const std::string& piece : split(appended, ';')) {
        tarn::fuzz::require(piece == requestKey || lastMembers.count(piece) == 1,
                            "each candidate is the request key or a member of the group");
        tarn::fuzz::require(seen.insert(piece).second, "no candidate comes twice");
    }
    return 0;
}
