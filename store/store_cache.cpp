#include "store_cache.h"

#include "process_lock.h"

#include <cryptopp/sha.h>

#include <utility>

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

const std::size_t StoreCache::KEEP_BYTES_LIMIT = 1024u * 1024u;

bool StoreCache::holds(const std::string& path, const std::string& sealed) const
{
    if (!current() || mPath != path || mLength != sealed.size()) return false;
    if (sealed.size() <= KEEP_BYTES_LIMIT) return mBytes == sealed;
    return digestOf(sealed) == mDigest;
}

void StoreCache::keep(const std::string& path, const std::string& sealed)
{
    if (sealed.size() > KEEP_BYTES_LIMIT) {
        keepDigest(path, sealed.size(), digestOf(sealed));
        return;
    }
    std::string copy = sealed;
    keepTaking(path, copy);
}

void StoreCache::keepTaking(const std::string& path, std::string& sealed)
{
    if (sealed.size() > KEEP_BYTES_LIMIT) {
        keep(path, sealed);
        return;
    }
    if (holds(path, sealed)) return;
    clear();
    mKept = true;
    mPath = path;
    mLength = sealed.size();
    mBytes.swap(sealed);
    std::string().swap(sealed);
}

void StoreCache::keepDigest(const std::string& path, std::size_t length, const Digest& digest)
{
    if (current() && mPath == path && mLength == length && mBytes.empty() && mDigest == digest) return;
    clear();
    mKept = true;
    mPath = path;
    mLength = length;
    mDigest = digest;
}

void StoreCache::clear()
{
    mKept = false;
    mPath.clear();
    mLength = 0;
    std::string().swap(mBytes);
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

void StoreCache::keepCheckouts(const TStr& user, StoreListing<CheckoutRecord> listing)
{
    if (!current()) return;
    takeUser(user);
    mCheckouts = std::move(listing);
    mCheckoutsKnown = true;
}

void StoreCache::keepBorrows(const TStr& user, StoreListing<BorrowRecord> listing)
{
    if (!current()) return;
    takeUser(user);
    mBorrows = std::move(listing);
    mBorrowsKnown = true;
}

namespace {
// Made when the library is loaded, so that the fork handler never makes it;
// the process lock with it, whose fork handler empties the cache in a child.
const bool gMadeAtLoad = (tarn::processLock(), StoreCache::instance(), true);
} // namespace
