// Cleaning: when memory or a disk store is over its size, unreferenced
// objects are visited in up to 128 slices of their access times, oldest
// first: files go until each store is at its target, and every object left
// is unmapped (or dropped, when it lives in memory only). A cleaning asked
// for too soon after the last one is deferred, and new objects wait.

#include <algorithm>
#include <cinttypes>

#include "core/log.h"
#include "core/timeutil.h"
#include "engine/cache/cache.h"

namespace {

constexpr time_t CLEAN_SLICES = 128;
// A store being cleaned frees at least this share of its size (percent),
// so that one new object does not start the next cleaning at once.
constexpr uint64_t CLEAN_FREE_PERCENT_MIN = 10;

unsigned long long ull(uint64_t n) { return static_cast<unsigned long long>(n); }

unsigned percent_of(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0 : static_cast<unsigned>(static_cast<double>(part) * 100 / static_cast<double>(whole));
}

time_t next_cache_get() {
    pthread_rwlock_rdlock(&no_cache);
    time_t when = next_cache;
    pthread_rwlock_unlock(&no_cache);
    return when;
}

// What a store that must be cleaned aims for: its usage (at most its size)
// less its free_extra, and less at least a tenth of its size.
uint64_t store_target(const Store& store) {
    if (!store.diskfull && store.bytes <= store.size) return store.size;
    uint64_t usage = std::min(store.bytes, store.size);
    uint64_t freed = std::max(store.free_extra, store.size * CLEAN_FREE_PERCENT_MIN / 100);
    return usage > freed ? usage - freed : 0;
}

}  // namespace

void CacheSection::clean() {
    if (cleaning) return;
    time_t now = utc_time(NULL);
    time_t interval = clean_interval();
    if (last_clean != 0 && now < last_clean + interval) {
        clean_deferred(now, interval);
        return;
    }
    last_clean = now;
    putlog(LOG_CACHE, "cleaning triggered");
    cleaning = true;
    bool any = false;
    time_t low = 0;
    time_t high = 0;
    index_walk([&](CACHEMAP* object) {
        if (object->refcount > 0) return;
        low = any ? std::min(low, object->atime) : object->atime;
        high = any ? std::max(high, object->atime) : object->atime;
        any = true;
    });
    if (!any) {
        if (next_cache_get() < now + interval + 60) next_cache_set(now + interval + CACHE_ADMISSION_DELAY);
        putlog(LOG_ERROR, "cache: no new objects to clean");
        cleaning = false;
        return;
    }
    for (auto& store : stores)
        if (!store->directory.empty()) store->target = store_target(*store);
    clean_log("before");
    time_t width = (high - low) / CLEAN_SLICES + 1;
    for (time_t threshold = low + width; threshold <= high + width; threshold += width) clean_pass(threshold, now);
    putlog(LOG_CACHE, "after cleaning: memory: %lld entries, bytes %llu, used: %u%%", static_cast<long long>(objects),
           ull(bytes), percent_of(bytes, max_size()));
    if (bytes > memory_high_water()) {
        next_cache_set(now + interval + CACHE_ADMISSION_DELAY);
        pressure = PRESSURE_UNDERDIMENSIONED;
        last_clean = now;
        putlog(LOG_ERROR,
               "cache: memory cache: underdimensioned, please consider increasing memory cache size, new responses "
               "after %lld seconds will be cached",
               static_cast<long long>(interval + CACHE_ADMISSION_DELAY));
    } else {
        pressure = PRESSURE_NONE;
    }
    for (auto& store : stores)
        if (!store->directory.empty())
            putlog(LOG_CACHE, "after cleaning: disk store: %s, entries: %lld entries, bytes: %llu, used: %u%%, "
                   "diskfull: %d", store->directory.c_str(), static_cast<long long>(store->entries),
                   ull(store->bytes), store->used_percent(), store->diskfull ? 1 : 0);
    cleaning = false;
}

void CacheSection::clean_log(const char* when) {
    for (auto& store : stores)
        if (!store->directory.empty())
            putlog(LOG_CACHE, "%s cleaning: disk store: %s, entries: %lld entries, bytes: %llu, used: %u%%, "
                   "diskfull: %d", when, store->directory.c_str(), static_cast<long long>(store->entries),
                   ull(store->bytes), store->used_percent(), store->diskfull ? 1 : 0);
    putlog(LOG_CACHE, "%s cleaning: memory: %lld entries, bytes %llu, used: %u%%", when,
           static_cast<long long>(objects), ull(bytes), percent_of(bytes, max_size()));
}

// A cleaning asked for within the interval: new objects wait, and the
// first time the sizes are reported.
void CacheSection::clean_deferred(time_t now, time_t interval) {
    if (pressure == PRESSURE_NONE) {
        next_cache_set(last_clean + interval + CACHE_ADMISSION_DELAY);
        if (bytes > max_size()) {
            putlog(LOG_ERROR, "cache: memory: [objects:bytes max_size:free_extra - %lld:%llu %llu:%llu] can not clean "
                   "for next %lld seconds", static_cast<long long>(objects), ull(bytes), ull(max_size()),
                   ull(free_extra()), static_cast<long long>(last_clean + interval - now));
            putlog(LOG_ADVICE, "cache: Memory cache size: %llu bytes, Memory free extra: %llu bytes maybe too less, if "
                   "system has more free memory - increase Memory cache size, else increase Memory free extra",
                   ull(max_size()), ull(free_extra()));
        }
        for (auto& store : stores) {
            if (store->directory.empty() || !store->over_size()) continue;
            putlog(LOG_ERROR, "cache: disk store: %s, entries: %lld entries, bytes: %llu, used: %u%%",
                   store->directory.c_str(), static_cast<long long>(store->entries), ull(store->bytes),
                   store->used_percent());
            putlog(LOG_ADVICE, "cache: disk store %s is underdimensioned, please consider increasing it",
                   store->directory.c_str());
        }
    }
    pressure = PRESSURE_DEFERRED;
}

void CacheSection::clean_pass(time_t threshold, time_t now) {
    index_walk([&](CACHEMAP* object) {
        if (object->refcount == 0) clean_object(object, threshold, now);
    });
}

// One unreferenced object in one pass; it may be freed here.
void CacheSection::clean_object(CACHEMAP* object, time_t threshold, time_t now) {
    if (object->flags & CACHE_DISCARD) {
        if (object->mtime + CACHE_DISCARD_AGE >= now) return;
        object->refcount++;
        invalidate_unlocked(object);
        return;
    }
    if (object->atime > threshold) return;
    if (object->data == NULL && !(object->flags & CACHE_DISK)) {
        // Neither in memory nor on disk: nothing can be served from it.
        putlog(LOG_ERROR, "cache: object %s has no data, dropped", object->key);
        hash_remove(object);
        cache_free(object);
        return;
    }
    if (object->flags & CACHE_DISK) {
        Store* store = object->store.get();
        if (store == NULL) {
            object->flags &= ~CACHE_DISK;
        } else if (store->bytes > store->target) {
            object->refcount++;
            invalidate_unlocked(object);
            return;
        } else {
            store->diskfull = false;
        }
    }
    if (object->data == NULL || bytes == 0) return;
    if (object->flags & CACHE_DISK) {
        mem_delete(object);
    } else {
        object->refcount++;
        invalidate_unlocked(object);
    }
}
