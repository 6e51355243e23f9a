// The cascading-groups list: how a raw group text is parsed, and that a new
// text replaces the process's group while an empty one keeps it.
#include "engine_fixture.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tarn::test::CaseName;
using tarn::test::EngineTest;

namespace {

// Feeds raw group texts to the parser and reads back the list of groups, first one text per case
// and then several texts in a row. The parameterized cases compare the single resulting group
// member by member, so order, repeats and blanks all count. The later tests depend on call order,
// since each call works on the group that the calls before it left, even when another object made
// them.
typedef CTarnCascadeUtilTestAccess Access;

struct ParseCase {
    const char* name;
    const char* raw;
    // Expected members in text order; an empty vector still expects one group, only without
    // members.
    std::vector<std::string> members;
};

class ParseRawText : public EngineTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseRawText, GivesOneGroupOfTheMembersVerbatim)
{
    CTarnCascadeUtil util;
    Access::parseRawPList(util, GetParam().raw);
    const std::list<sCascadingGroup> groups = Access::cascadingGroups();
    // Stops the test here on a wrong count, because front() on an empty list is undefined.
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ("noname", groups.front().groupName.str());
    std::vector<std::string> members;
    for (const TStr& member : groups.front().members) members.push_back(member.str());
    EXPECT_EQ(GetParam().members, members);
}

// An empty member ends the parse: "A:1;B:2;;C:3" gives A:1 and B:2 but never C:3, and ";A:1;B:2"
// gives no members at all.
INSTANTIATE_TEST_SUITE_P(Texts, ParseRawText,
                         ::testing::Values(ParseCase{"ThreeMembers", "A:1;B:2;C:3", {"A:1", "B:2", "C:3"}},
                                           ParseCase{"OneMember", "A:1", {"A:1"}},
                                           ParseCase{"TrailingSeparator", "A:1;B:2;", {"A:1", "B:2"}},
                                           ParseCase{"EmptyMemberEndsTheList", "A:1;B:2;;C:3", {"A:1", "B:2"}},
                                           ParseCase{"LeadingSeparator", ";A:1;B:2", {}},
                                           ParseCase{"SeparatorOnly", ";", {}},
                                           ParseCase{"RepeatedMember", "A:1;B:2;A:1", {"A:1", "B:2", "A:1"}},
                                           ParseCase{"BlanksKept", "A:1 ; B:2", {"A:1 ", " B:2"}},
                                           ParseCase{"BlankMember", " ;A:1", {" ", "A:1"}},
                                           ParseCase{"CaseAndBareNamesKept", "a:1;A:1;noversion",
                                                     {"a:1", "A:1", "noversion"}}),
                         CaseName());

class CascadingGroups : public EngineTest {};

TEST_F(CascadingGroups, ANewTextReplacesTheGroup)
{
    CTarnCascadeUtil util;
    Access::parseRawPList(util, "A:1;B:1");
    Access::parseRawPList(util, "C:1");
    const std::list<sCascadingGroup> groups = Access::cascadingGroups();
    ASSERT_EQ(1u, groups.size());
    ASSERT_EQ(1u, groups.front().members.size());
    EXPECT_EQ("C:1", groups.front().members.front().str());
}

// Through candidate generation: an empty text keeps the last group, which
// every object of the process shares.
TEST_F(CascadingGroups, EmptyTextKeepsTheLastGroupForEveryObject)
{
    CTarnCascadeUtil first;
    CTarnCascadeUtil second;
    TStr candidates;
    // The candidates run from the requested key to the end of the group, so B:1 leaves out A:1,
    // which stands before it.
    ASSERT_EQ(CASCADE_SUCCESS, first.GenerateCandidates(REQUEST_CANDIDATES, "B", "1", "A:1;B:1;C:1", candidates));
    EXPECT_EQ("B:1;C:1", candidates.str());

    candidates.clear();
    // The second object has parsed no text itself; its candidates come from the text given to the
    // first.
    ASSERT_EQ(CASCADE_SUCCESS, second.GenerateCandidates(REQUEST_CANDIDATES, "A", "1", "", candidates));
    EXPECT_EQ("A:1;B:1;C:1", candidates.str());

    candidates.clear();
    ASSERT_EQ(CASCADE_SUCCESS, second.GenerateCandidates(REQUEST_CANDIDATES, "A", "1", "X:1;A:1", candidates));
    EXPECT_EQ("A:1", candidates.str());
    candidates.clear();
    // B:1 is not in the group X:1;A:1 that the second object set, so the requested key comes back
    // alone, without C:1.
    ASSERT_EQ(CASCADE_SUCCESS, first.GenerateCandidates(REQUEST_CANDIDATES, "B", "1", "", candidates));
    EXPECT_EQ("B:1", candidates.str());  // the earlier group is gone
}

} // namespace
