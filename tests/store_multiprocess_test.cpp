// Several processes change the store at the same time through the exported
// functions, each holding the named mutex "CascadeMutex" around each call:
// afterwards the store holds every change.
#include <tarncascade/store_api.h>

#include <tarnutil/tarn_mutex.h>

#include "support/child_process.h"
#include "support/temp_store.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using tarn::test::TempStoreTest;

namespace {

const int CHILDREN = 8;
const int CHANGES_PER_CHILD = 15;

// Runs one store call holding "CascadeMutex". Exit codes of the child: 0,
// 90 the mutex could not be opened, 91 not locked, else 100 + the status.
template <class Call>
int underTheMutex(Call call)
{
    std::unique_ptr<TarnMutex> mutex(new TarnMutex());
    if (!mutex->open("CascadeMutex")) return 90;
    if (!mutex->lock(-1)) return 91;
    const tarnCASCADESTATUS status = call();
    mutex->release();
    return status == CASCADE_SUCCESS ? 0 : 100 + status;
}

// One child's changes; the argument is the child's number.
TARN_CHILD_ROLE(changeTheStore)
{
    const int child = std::stoi(arguments.at(0));
    const TStr user = TStr("user") + TStr::number(child);
    for (int n = 0; n < CHANGES_PER_CHILD; ++n) {
        const TStr feature = TStr("feature") + TStr::number(n);
        // One entry of the child's own user, and one of a user that every child writes to.
        int result = underTheMutex([&] { return tarncascadeSetCheckoutInfo(feature, user, TStr::number(child), "1"); });
        if (result != 0) return result;
        const TStr shared = TStr("child") + TStr::number(child) + "-" + feature;
        result = underTheMutex([&] { return tarncascadeSetBorrowInfo(shared, "everyone", TStr::number(n)); });
        if (result != 0) return result;
    }
    return 0;
}

class StoreMultiprocessTest : public TempStoreTest {};

} // namespace

TEST_F(StoreMultiprocessTest, ProcessesHoldingTheMutexLoseNoChange)
{
    std::vector<tarn::test::ChildProcess> children;
    for (int child = 0; child < CHILDREN; ++child)
        children.push_back(tarn::test::ChildProcess::start("changeTheStore", {std::to_string(child)}));
    for (int child = 0; child < CHILDREN; ++child) EXPECT_EQ(0, children[child].wait()) << "child " << child;

    for (int child = 0; child < CHILDREN; ++child) {
        SCOPED_TRACE(child);
        std::map<TStr, FeatureInfo> features;
        ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetCheckoutInfo(TStr("user") + TStr::number(child), features));
        EXPECT_EQ(static_cast<std::size_t>(CHANGES_PER_CHILD), features.size());
    }
    std::map<TStr, TStr> borrows;
    ASSERT_EQ(CASCADE_SUCCESS, tarncascadeGetBorrowInfo("everyone", borrows));
    EXPECT_EQ(static_cast<std::size_t>(CHILDREN * CHANGES_PER_CHILD), borrows.size());
    EXPECT_EQ(TStr("14"), borrows["child3-feature14"]);
}
