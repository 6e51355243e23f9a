#include "store_cache.h"

#include "process_lock.h"

#include <cryptopp/sha.h>

StoreCache& StoreCache::instance()
{
    // Never destroyed: a store operation may run from exit-time clean-up.
    static StoreCache* cache = new StoreCache();
    return *cache;
}

StoreCache::Digest StoreCache::digestOf(const std::string& sealed)
{
    Digest digest;
    CryptoPP::SHA256 hash;
    hash.CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(sealed.data()), sealed.size());
    return digest;
}

bool StoreCache::holds(const std::string& path, const Digest& sealed) const
{
    return current() && mPath == path && mDigest == sealed;
}

void StoreCache::keep(const std::string& path, const Digest& sealed)
{
    if (holds(path, sealed)) return;
    clear();
    mKept = true;
    mPath = path;
    mDigest = sealed;
}

void StoreCache::clear()
{
    mKept = false;
    mPath.clear();
    mDigest.fill(0);
    mUser = TStr();
    mCheckoutsKnown = mBorrowsKnown = false;
    mCheckouts = StoreListing<CheckoutRecord>();
    mBorrows = StoreListing<BorrowRecord>();
}

void StoreCache::takeUser(const TStr& user)
{
    if (mUser == user) return;
    mUser = user;
    mCheckoutsKnown = mBorrowsKnown = false;
    mCheckouts = StoreListing<CheckoutRecord>();
    mBorrows = StoreListing<BorrowRecord>();
}

const StoreListing<CheckoutRecord>* StoreCache::checkouts(const TStr& user) const
{
    return current() && mCheckoutsKnown && mUser == user ? &mCheckouts : nullptr;
}

const StoreListing<BorrowRecord>* StoreCache::borrows(const TStr& user) const
{
    return current() && mBorrowsKnown && mUser == user ? &mBorrows : nullptr;
}

void StoreCache::keepCheckouts(const TStr& user, const StoreListing<CheckoutRecord>& listing)
{
    if (!current()) return;
    takeUser(user);
    mCheckouts = listing;
    mCheckoutsKnown = true;
}

void StoreCache::keepBorrows(const TStr& user, const StoreListing<BorrowRecord>& listing)
{
    if (!current()) return;
    takeUser(user);
    mBorrows = listing;
    mBorrowsKnown = true;
}

namespace {
// Made when the library is loaded, so that the fork handler never makes it;
// the process lock with it, whose fork handler empties the cache in a child.
const bool gMadeAtLoad = (tarn::processLock(), StoreCache::instance(), true);
} // namespace
