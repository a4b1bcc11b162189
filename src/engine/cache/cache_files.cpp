// The object files' calls that take the disk's time: making a new
// object's file, reserving room in it as it grows, and mapping a stored
// object's file for reading. Each runs on the disk queue with the section
// mutex let go, so that a slow disk parks the one flow that needs the file
// and never the others of its loop, nor those waiting for the mutex. While
// a file is made or mapped the object is file_pending and referenced:
// nobody frees it, a second writer of its key is refused as for any object
// in use, and readers that find it wait on its condition.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/compat.h"
#include "core/global.h"
#include "core/log.h"
#include "core/misc.h"
#include "engine/cache/cache.h"

namespace {

// What making an object's file gave.
struct FileMade {
    int fd = -1;
    int error = 0;         // of the open
    int bucket_error = 0;  // of the bucket directory's mkdir, EEXIST aside
};

// What mapping a stored object's file gave: nothing (data NULL) when the
// file cannot give the object whole.
struct FileMapped {
    char* data = nullptr;
    uint64_t size = 0;
    time_t mtime = 0;
    time_t atime = 0;
    bool digested = false;
    char digest[33] = "";
};

void file_make(const std::string& bucket, const std::string& path, FileMade* made) {
    if (mkdir(bucket.c_str(), 0755) != 0 && errno != EEXIST) made->bucket_error = errno;
    made->fd = s_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    made->error = made->fd < 0 ? errno : 0;
}

void file_map(const std::string& path, uint64_t expected, bool digest, FileMapped* mapped) {
    int fd = s_open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
        static_cast<uint64_t>(status.st_size) < expected) {
        // A missing, empty or short file holds no whole object.
        close(fd);
        return;
    }
    uint64_t size = static_cast<uint64_t>(status.st_size);
    void* data = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (data == MAP_FAILED) {
        putlog(LOG_ERROR, "[system: mmap:%d:%s], in %s, cache: unable to create memory map", errno, strerror(errno),
               "cache_open");
        return;
    }
    madvise(data, size, MADV_WILLNEED);
    mapped->data = static_cast<char*>(data);
    mapped->size = size;
    mapped->mtime = status.st_mtime;
    mapped->atime = status.st_atime;
    if (digest) {
        md5_bytes(mapped->data, size, mapped->digest);
        mapped->digested = true;
    }
}

}  // namespace

void CacheSection::call_outside_mutex(DiskQueue::Call call) {
    uint64_t ticket = disk.post(std::move(call));
    unlock();
    disk.run(ticket);
    mutex_lock();
}

bool CacheSection::file_pending_wait(CACHEMAP* object) {
    object->refcount++;
    while (object->file_pending) cond_wait(&object->cond);
    object->refcount--;
    if ((object->flags & CACHE_INVALID) && object->refcount == 0) {
        release_if_unused(object);
        return false;
    }
    return true;
}

// The new object's file, made before its first bytes: false when the disk
// is full (the object is refused); another failure keeps it in memory only.
bool CacheSection::file_create_outside(CACHEMAP* object) {
    std::shared_ptr<Store> store = object->store;
    std::string bucket = cache_bucket_path(store->directory, object->key);
    std::string path = filename(object);
    // A deletion still queued for this name would remove the new file.
    unlink_list_zap(path);
    auto made = std::make_shared<FileMade>();
    call_outside_mutex([bucket, path, made] { file_make(bucket, path, made.get()); });
    if (made->bucket_error == ENOSPC) {
        putlog(LOG_ERROR, "cache: disk is full for store: %s", store->directory.c_str());
        store->diskfull = true;
    } else if (made->bucket_error != 0) {
        putlog(LOG_ERROR, "cache: failed to create cache directory structure in store: %s", store->directory.c_str());
    }
    if (made->fd < 0) {
        int error = made->error;
        if (error == ENOSPC) {
            putlog(LOG_ERROR, "cache: [%d:%s] disk is full for %s", error, strerror(error), store->directory.c_str());
            store->diskfull = true;
            return false;
        }
        putlog(LOG_ERROR, "cache: [%d:%s] failed to create object in %s", error, strerror(error),
               store->directory.c_str());
        object->store.reset();
        return true;
    }
    object->fd = made->fd;
    store->entries++;
    object->flags |= CACHE_DISK;
    journal_add(object);
    return true;
}

// Room in the writer's file for n more bytes, reserved before the mapping
// grows over it (a full disk then refuses the object instead of faulting
// the process on a write): false when the disk refused.
bool CacheSection::reserve_outside(CACHEMAP* object, uint64_t n) {
    // Sizes no mapping can reach are left to resize(), which refuses them.
    if (object->fd < 0 || n == 0 || n > UINT64_MAX / 2 - object->size) return true;
    if (object->maplen >= object->size && object->maplen - object->size >= n) return true;
    uint64_t length = mapping_length_for(object, n);
    if (length <= object->reserved) return true;
    int fd = object->fd;
    off_t from = static_cast<off_t>(object->reserved);
    off_t more = static_cast<off_t>(length - object->reserved);
    auto error = std::make_shared<int>(0);
    call_outside_mutex([fd, from, more, error] { *error = posix_fallocate(fd, from, more); });
    if (*error != 0) {
        putlog(LOG_ERROR, "[system: posix_fallocate:%d:%s], in %s, cache: unable to resize memory map", *error,
               strerror(*error), "resize");
        if (*error == ENOSPC && object->store != NULL) object->store->diskfull = true;
        return false;
    }
    object->reserved = std::max(object->reserved, length);
    return true;
}

// An object its journal named, not in memory, is mapped from its file
// before it is opened; a reader that finds it being mapped waits. *found
// is the key's object, looked up again when the mutex was let go. False
// when it cannot be read (it is then invalid, and the opening fails).
bool CacheSection::map_stored_outside(const char* key, CACHEMAP** found) {
    CACHEMAP* object = *found;
    if (object == NULL || !enabled() || (object->flags & CACHE_INVALID)) return true;
    if (object->file_pending) {
        // Another reader maps it, or its writer makes it: what they leave
        // is opened (or missed, should it have gone).
        file_pending_wait(object);
        *found = hash_find(key);
        return true;
    }
    if (object->data != NULL || object->store == NULL) return true;
    bool digest = object->store->verify_md5 && !object->md5_verified && !(object->flags & CACHE_WRITING);
    std::string path = filename(object);
    uint64_t expected = object->size;
    auto mapped = std::make_shared<FileMapped>();
    object->refcount++;
    object->file_pending = true;
    call_outside_mutex([path, expected, digest, mapped] { file_map(path, expected, digest, mapped.get()); });
    object->file_pending = false;
    object->refcount--;
    wake_readers(object);
    if (mapped->data == NULL || object->data != NULL || (object->flags & CACHE_INVALID)) {
        if (mapped->data != NULL) munmap(mapped->data, mapped->size);
        if ((object->flags & CACHE_INVALID) && object->refcount == 0) release_if_unused(object);
        *found = hash_find(key);
        return true;
    }
    if (mapped->size != object->size) {
        putlog(LOG_ERROR, "cache: file meta information didn't match journaled data");
        if (object->flags & CACHE_DISK) object->store->bytes += mapped->size - object->size;
        object->size = mapped->size;
        journal_add(object);
    }
    object->data = mapped->data;
    object->maplen = mapped->size;
    object->reserved = mapped->size;
    object->mtime = mapped->mtime + gmtoffset;
    object->atime = mapped->atime + gmtoffset;
    bytes += mapped->size;
    mapping_counted(object);
    if (md5_check(object, mapped->digested ? mapped->digest : NULL)) return true;
    putlog(LOG_ERROR, "cache: failed to open cache file: %s", object->key);
    object->refcount++;
    invalidate_unlocked(object);
    return false;
}
