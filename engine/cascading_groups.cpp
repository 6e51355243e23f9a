// The cascading-groups list: the raw text of a group parsed into the
// process-wide list that candidate generation walks.
#include <tarncascade/cascade_util.h>

#include "engine_state.h"

void CTarnCascadeUtil::ParseRawPList(const TStr& rawPList)
{
    TStr rest = rawPList;
    tarn::engine::cascadingGroups->clear();

    sCascadingGroup group;
    group.groupName = "noname";
    // Members are taken verbatim; the first empty item (a leading or doubled
    // separator) ends the text, and a trailing separator adds nothing.
    for (TStr member = rest.shift(";"); !member.isEmpty(); member = rest.shift(";"))
        group.members.push_back(member);
    tarn::engine::cascadingGroups->push_back(group);
}
