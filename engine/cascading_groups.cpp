// The cascading-groups list: the raw text of a group parsed into the
// process-wide list that candidate generation walks.
#include <tarncascade/cascade_util.h>

#include "engine_state.h"

#include <string>

void CTarnCascadeUtil::ParseRawPList(const TStr& rawPList)
{
    // Built aside and swapped in: a failure (memory exhausted) leaves the
    // process's groups as they were.
    std::list<sCascadingGroup> parsed(1);
    sCascadingGroup& group = parsed.front();
    group.groupName = "noname";
    // Members are taken verbatim; the first empty item (a leading or doubled
    // separator) ends the text, and a trailing separator adds nothing. This
    // is what taking items off a copy with TStr::shift(";") gives, walked by
    // position instead: shifting copies the rest of the text once per
    // member, which grows with the square of a long text.
    const std::string& text = rawPList.str();
    std::string::size_type from = 0;
    while (from < text.size()) {
        std::string::size_type end = text.find(';', from);
        if (end == std::string::npos) end = text.size();
        if (end == from) break;
        group.members.push_back(TStr(text.substr(from, end - from)));
        from = end + 1;
    }
    tarn::engine::cascadingGroups->swap(parsed);
}
