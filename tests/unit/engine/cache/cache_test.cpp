// The "cache" section on the shipped schema with a disk store in a scratch
// folder: objects written, read while written, read back after a restart,
// refused for their sizes or a failed transfer, chosen stores, journals
// rebuilt, and a configuration change while an object is written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cache_test_support.h"
#include "config/document.h"
#include "core/filebuf.h"
#include "core/flow_io.h"
#include "core/flow_test_support.h"
#include "core/helper_pool.h"
#include "core/misc.h"
#include "engine/cache/cache.h"
#include "engine/cache/cache_relay.h"
#include "engine/http/header.h"
#include "engine/net/connection.h"
#include "shipped_sections_support.h"
#include "test_support.h"

namespace {

const ElementTexts CACHE_GLOBALS = {
    {"enabled", "true"},       {"serve_violation", "false"}, {"max_size", "64M"},     {"free_extra", "1M"},
    {"minsize", "0"},          {"maxsize", "1M"},            {"prefetch_window", "60"}, {"icpport", "0"},
    {"icptimeout", "2000"},    {"store_policy", "bytes"},    {"journal_max", "0"},    {"clean_interval", "0"},
};
const ElementTexts STORE_DEFAULTS = {{"enabled", "true"}, {"comment", ""},   {"profiles", ""},
                                     {"directory", ""},   {"size", "10M"},   {"free_extra", "0"},
                                     {"verify_md5", "true"}};
const ElementTexts REFRESH_DEFAULTS = {{"enabled", "true"}, {"comment", ""},       {"profiles", ""},
                                       {"cache", "true"},   {"min_age", "0"},      {"max_age", "86400"},
                                       {"validate_age", "3600"}, {"lm_factor", "10"}};

const char KEY[] = "http://example.org:80/object";
const std::string BODY = "the body of a cached object\n";

std::string head_for(size_t length, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
           "\r\nCache-Control: max-age=3600\r\n" + extra + "\r\n";
}

std::string globals_xml(const ElementTexts& values) {
    std::string text;
    for (const auto& element : element_texts_merge(CACHE_GLOBALS, values))
        text += "<" + element.first + ">" + element.second + "</" + element.first + ">";
    return text;
}

std::string store_xml(const std::string& directory, const ElementTexts& values = {}) {
    ElementTexts fields = element_texts_merge(STORE_DEFAULTS, values);
    return xml_element("store", element_texts_merge(fields, {{"directory", directory}}));
}

std::string refresh_xml(const ElementTexts& values = {}) {
    return xml_element("refresh", element_texts_merge(REFRESH_DEFAULTS, values));
}

class CacheTest : public ::testing::Test {
protected:
    CacheTest() : connection(connection_new(), connection_free) {}

    void SetUp() override { mkdir(store().c_str(), 0755); }

    std::string store() const { return dir.file("store"); }

    // The section on a document; the default has one store and one rule.
    void start(const std::string& content = "") {
        document = content.empty() ? globals_xml({}) + store_xml(store()) + refresh_xml() : content;
        cache.reset();
        cache.reset(new CacheSection);
        reload();
    }

    void reload() {
        auto doc = parse_xml(section_document("cache", document));
        ASSERT_EQ(0, cache->load(doc.get(), LOAD_REPLACE));
    }

    // Writes a whole object through the writer's interface: true when it
    // became one.
    bool store_object(const std::string& key, const std::string& body, int mode = CACHE_WRITING) {
        CACHEMAP* object = cache->cache_open(connection.get(), key.c_str(), head_for(body.size()).c_str(), mode);
        if (object == NULL) return false;
        bool added = cache->add(object, body.data(), body.size()) == static_cast<int64_t>(body.size());
        cache->cache_close(object, true);
        return added;
    }

    // The body stored under the key, or "(none)".
    std::string body_of(const std::string& key) {
        CACHEMAP* object = cache->cache_open(connection.get(), key.c_str(), NULL, 0);
        if (object == NULL) return "(none)";
        std::unique_ptr<Filebuf> body(cache->read_filebuf(object));
        cache->cache_close(object, false);
        return body != NULL ? std::string(body->data != NULL ? body->data : "", body->size) : "(failed)";
    }

    ShippedSchema schema;
    ScratchDir dir;
    std::string document;
    std::unique_ptr<CacheSection> cache;
    std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T*)> connection;
};

TEST_F(CacheTest, AnObjectIsReadBackAndHasItsFileAndJournalLine) {
    start();
    ASSERT_TRUE(store_object(KEY, BODY));
    EXPECT_EQ(BODY, body_of(KEY));
    std::string data = read_file(cache_file_path(store(), KEY));
    EXPECT_EQ(head_for(BODY.size()) + BODY, data);
    std::string journal = read_file(store() + "/journal");
    std::string last = journal.substr(journal.rfind('\n', journal.size() - 2) + 1);
    JournalRecord record;
    ASSERT_TRUE(journal_line_parse(last, &record)) << journal;
    EXPECT_EQ(KEY, record.key);
    EXPECT_EQ(data.size(), record.size);
    EXPECT_TRUE(record.flags & CACHE_DISK);
    EXPECT_FALSE(record.flags & (CACHE_WRITING | CACHE_INVALID));
    char digest[33];
    md5_bytes(data.data(), data.size(), digest);
    EXPECT_EQ(digest, record.md5);
}

// Reads within one second leave one journal line between them, not one
// per read: a popular object would otherwise grow the journal by a line per
// hit.
TEST_F(CacheTest, ReadsInTheSameSecondAddNoJournalLines) {
    start();
    ASSERT_TRUE(store_object(KEY, BODY));
    auto lines = [this] {
        std::string journal = read_file(store() + "/journal");
        return std::count(journal.begin(), journal.end(), '\n');
    };
    // Reads that all fall in one second: a few tries in case a second ends
    // in the middle.
    long added = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        time_t second = time(NULL);
        long before = lines();
        for (int i = 0; i < 50; i++) EXPECT_EQ(BODY, body_of(KEY));
        added = lines() - before;
        if (time(NULL) == second) break;
    }
    EXPECT_LE(added, 1);
}

TEST_F(CacheTest, AReaderGetsTheDataWhileItIsWritten) {
    start();
    CACHEMAP* writer = cache->cache_open(connection.get(), KEY, head_for(3 * BODY.size()).c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, writer);
    CACHEMAP* reader = cache->cache_open(connection.get(), KEY, NULL, 0);
    ASSERT_EQ(writer, reader);
    std::string received;
    std::thread reading([&] {
        char block[7];
        int got;
        while ((got = cache->read_at(reader, received.size(), block, sizeof(block))) > 0) received.append(block, got);
        EXPECT_EQ(0, got);
    });
    for (int i = 0; i < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        cache->add(writer, BODY.data(), BODY.size());
    }
    cache->cache_close(writer, true);
    reading.join();
    EXPECT_EQ(BODY + BODY + BODY, received);
    cache->cache_close(reader, false);
}

TEST_F(CacheTest, AReaderLearnsThatTheWriterFailed) {
    start();
    CACHEMAP* writer = cache->cache_open(connection.get(), KEY, head_for(2 * BODY.size()).c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, writer);
    CACHEMAP* reader = cache->cache_open(connection.get(), KEY, NULL, 0);
    ASSERT_NE(nullptr, reader);
    int last = 1;
    std::thread reading([&] {
        char block[64];
        uint64_t offset = 0;
        while ((last = cache->read_at(reader, offset, block, sizeof(block))) > 0) offset += last;
    });
    cache->add(writer, BODY.data(), BODY.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cache->invalidate(writer);
    reading.join();
    EXPECT_EQ(-1, last);
    EXPECT_EQ(nullptr, cache->read_filebuf(reader));
    cache->cache_close(reader, false);
    EXPECT_EQ("(none)", body_of(KEY));
}

TEST_F(CacheTest, ObjectsSurviveARestartAndBadFilesAreMisses) {
    start();
    ASSERT_TRUE(store_object(KEY, BODY));
    ASSERT_TRUE(store_object(std::string(KEY) + "2", BODY));
    ASSERT_TRUE(store_object(std::string(KEY) + "3", BODY));
    ASSERT_TRUE(store_object(std::string(KEY) + "4", BODY));
    // A byte changed (the sum fails), a file cut short, an empty file.
    std::string changed = read_file(cache_file_path(store(), std::string(KEY) + "2"));
    changed[changed.size() - 2] ^= 1;
    write_file(cache_file_path(store(), std::string(KEY) + "2"), changed);
    write_file(cache_file_path(store(), std::string(KEY) + "3"), changed.substr(0, 10));
    write_file(cache_file_path(store(), std::string(KEY) + "4"), "");
    start(document);
    EXPECT_EQ(BODY, body_of(KEY));
    EXPECT_EQ("(none)", body_of(std::string(KEY) + "2"));
    EXPECT_EQ("(none)", body_of(std::string(KEY) + "3"));
    EXPECT_EQ("(none)", body_of(std::string(KEY) + "4"));
    EXPECT_EQ(3, cache->unlink_pending());
}

TEST_F(CacheTest, ATruncatedTransferNeverBecomesAnObject) {
    start();
    CACHEMAP* writer = cache->cache_open(connection.get(), KEY, head_for(2 * BODY.size()).c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, writer);
    cache->add(writer, BODY.data(), BODY.size());
    cache->cache_close(writer, true);
    EXPECT_EQ("(none)", body_of(KEY));
    EXPECT_EQ(1, cache->unlink_pending());
}

TEST_F(CacheTest, SizeLimitsRefuseObjectsUnlessForced) {
    start(globals_xml({{"maxsize", "100"}, {"minsize", "80"}}) + store_xml(store()) + refresh_xml());
    // Announced too large: refused at once.
    EXPECT_EQ(nullptr, cache->cache_open(connection.get(), KEY, head_for(1000).c_str(), CACHE_WRITING));
    // Grown too large: refused, and fed no more.
    CACHEMAP* writer = cache->cache_open(connection.get(), KEY, "HTTP/1.1 200 OK\r\n\r\n", CACHE_WRITING);
    ASSERT_NE(nullptr, writer);
    std::string big(200, 'b');
    EXPECT_EQ(CACHE_ADD_FAILED, cache->add(writer, big.data(), big.size()));
    EXPECT_EQ(CACHE_ADD_FAILED, cache->add(writer, "x", 1));
    cache->cache_close(writer, true);
    EXPECT_EQ("(none)", body_of(KEY));
    // Too small once complete.
    EXPECT_TRUE(store_object(KEY, "tiny"));
    EXPECT_EQ("(none)", body_of(KEY));
    // Forced objects are kept whatever their size.
    EXPECT_TRUE(store_object(KEY, big, CACHE_WRITING | CACHE_FORCE));
    EXPECT_EQ(big, body_of(KEY));
}

TEST_F(CacheTest, ARuleThatKeepsNothingRefusesNewObjects) {
    start(globals_xml({}) + store_xml(store()) + refresh_xml({{"cache", "false"}}));
    EXPECT_FALSE(store_object(KEY, BODY));
    EXPECT_TRUE(store_object(KEY, BODY, CACHE_WRITING | CACHE_FORCE));
}

TEST_F(CacheTest, ObjectsInUseAreNotRecreatedOthersAre) {
    start();
    ASSERT_TRUE(store_object(KEY, BODY));
    CACHEMAP* reader = cache->cache_open(connection.get(), KEY, NULL, 0);
    ASSERT_NE(nullptr, reader);
    EXPECT_FALSE(store_object(KEY, "newer"));
    cache->cache_close(reader, false);
    EXPECT_TRUE(store_object(KEY, "newer"));
    EXPECT_EQ("newer", body_of(KEY));
    // One prefetched within its window is not fetched again.
    ASSERT_TRUE(store_object(KEY, BODY, CACHE_WRITING | CACHE_PREFETCHED));
    EXPECT_FALSE(store_object(KEY, "again"));
}

TEST_F(CacheTest, KeysALineCannotCarryAreNotCached) {
    start();
    EXPECT_FALSE(store_object("http://example.org:80/a\tb", BODY));
    EXPECT_FALSE(store_object("http://example.org:80/a\nb", BODY));
    EXPECT_FALSE(store_object("", BODY));
}

TEST_F(CacheTest, WithoutAStoreObjectsLiveInMemory) {
    start(globals_xml({{"store_policy", "none"}}) + store_xml(store()) + refresh_xml());
    ASSERT_TRUE(store_object(KEY, BODY));
    EXPECT_EQ(BODY, body_of(KEY));
    EXPECT_NE(0, access(cache_file_path(store(), KEY).c_str(), F_OK));
}

TEST_F(CacheTest, TheJournalKeepsTheLastStateOfEachKey) {
    std::string whole = head_for(BODY.size()) + BODY;
    mkdir(cache_bucket_path(store(), KEY).c_str(), 0755);
    mkdir(cache_bucket_path(store(), "http://example.org:80/cut").c_str(), 0755);
    write_file(cache_file_path(store(), KEY), whole);
    write_file(cache_file_path(store(), "http://example.org:80/cut"), whole.substr(0, 20));
    std::string size = std::to_string(whole.size());
    write_file(store() + "/journal",
               "130\t" + std::string(KEY) + "\t" + size + "\t100\t100\n"                  // invalid first...
               "384\t" + std::string(KEY) + "\t" + size + "\t100\t100\n"                  // ...then whole
               "384\thttp://example.org:80/cut\t20\t100\t100\n"
               "385\thttp://example.org:80/cut\t20\t100\t100\n"                           // last: still written
               "not a journal line\n");
    start();
    // The journal was rewritten with one line per object kept.
    std::string journal = read_file(store() + "/journal");
    EXPECT_EQ(1, std::count(journal.begin(), journal.end(), '\n')) << journal;
    EXPECT_NE(std::string::npos, journal.find("\t" + std::string(KEY) + "\t")) << journal;
    EXPECT_EQ(1, cache->unlink_pending());
    EXPECT_EQ(BODY, body_of(KEY));
    EXPECT_EQ("(none)", body_of("http://example.org:80/cut"));
}

// An empty store folder is a new store; a folder that holds objects but no
// journal has lost what it held.
TEST_F(CacheTest, ANewStoreIsCreatedAndALostJournalIsReported) {
    const std::string created = "cache: new store created: " + store();
    const std::string lost = "warning: cache: journal is missing for store: " + store() +
                             ", all cached objects have been lost";
    {
        LogCapture log;
        start();
        EXPECT_TRUE(log.contains(created)) << log.text();
        EXPECT_FALSE(log.contains(lost)) << log.text();
    }
    EXPECT_EQ(0, access((store() + "/journal").c_str(), F_OK)) << "the journal was written at once";
    {
        LogCapture log;
        start(document);
        EXPECT_FALSE(log.contains(created)) << log.text();
        EXPECT_FALSE(log.contains(lost)) << log.text();
    }
    ASSERT_TRUE(store_object(KEY, BODY));
    unlink((store() + "/journal").c_str());
    {
        LogCapture log;
        start(document);
        EXPECT_TRUE(log.contains(lost)) << log.text();
        EXPECT_FALSE(log.contains(created)) << log.text();
    }
}

TEST_F(CacheTest, NewObjectsGoToTheStoreThePolicyChooses) {
    std::string first = dir.file("first");
    std::string second = dir.file("second");
    mkdir(first.c_str(), 0755);
    mkdir(second.c_str(), 0755);
    // By bytes: 10 against 20 bytes held.
    write_file(first + "/journal", "384\thttp://h:80/a\t10\t100\t100\n");
    write_file(second + "/journal", "384\thttp://h:80/b\t20\t100\t100\n");
    start(globals_xml({}) + store_xml(first) + store_xml(second) + refresh_xml());
    CACHEMAP* object = cache->cache_open(connection.get(), KEY, head_for(0).c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(first, cache->snapshot(object).store_directory);
    cache->invalidate(object);
    // By share: 50 of 100 bytes against 50 of 1000.
    write_file(first + "/journal", "384\thttp://h:80/a\t50\t100\t100\n");
    write_file(second + "/journal", "384\thttp://h:80/b\t50\t100\t100\n");
    start(globals_xml({{"store_policy", "percent"}}) + store_xml(first, {{"size", "100"}}) +
          store_xml(second, {{"size", "1000"}}) + refresh_xml());
    object = cache->cache_open(connection.get(), KEY, head_for(0).c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(second, cache->snapshot(object).store_directory);
    cache->invalidate(object);
}

TEST_F(CacheTest, AChangeOfTheSectionLetsObjectsInFlightFinishUncached) {
    start();
    ASSERT_TRUE(store_object(std::string(KEY) + "kept", BODY));
    CACHEMAP* writer = cache->cache_open(connection.get(), KEY, head_for(2 * BODY.size()).c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, writer);
    cache->add(writer, BODY.data(), BODY.size());
    reload();
    EXPECT_EQ(CACHE_ADD_FAILED, cache->add(writer, BODY.data(), BODY.size()));
    cache->cache_close(writer, true);
    EXPECT_EQ("(none)", body_of(KEY));
    EXPECT_EQ(1, cache->unlink_pending());  // the unfinished file
    EXPECT_EQ(BODY, body_of(std::string(KEY) + "kept"));
}

TEST_F(CacheTest, AWriterAloneIsToldItsObjectIsUseless) {
    start();
    CACHEMAP* writer = cache->cache_open(connection.get(), KEY, head_for(BODY.size()).c_str(), CACHE_WRITING);
    ASSERT_NE(nullptr, writer);
    EXPECT_EQ(1, cache->refcount(writer));
    EXPECT_EQ(CACHE_ADD_FAILED, cache->add(writer, BODY.data(), BODY.size()));
    cache->cache_close(writer, true);
    EXPECT_FALSE(cache->exists(KEY));
}

// A revalidation that brings a new head: the successor has the new head
// and the same body, in memory, on disk and after a restart; a reader of
// the old object goes on reading it meanwhile.
TEST_F(CacheTest, ARenewedObjectTakesItsPredecessorsPlace) {
    start();
    ASSERT_TRUE(store_object(KEY, BODY));
    CACHEMAP* old_reader = cache->cache_open(connection.get(), KEY, NULL, 0);
    CACHEMAP* validating = cache->cache_open(connection.get(), KEY, NULL, 0);
    ASSERT_NE(nullptr, old_reader);
    ASSERT_NE(nullptr, validating);
    std::string renewed_head = head_for(BODY.size(), "X-Renewed: 1\r\n");
    CACHEMAP* renewed = cache->renew(connection.get(), validating, renewed_head.c_str());
    ASSERT_NE(nullptr, renewed);
    EXPECT_NE(validating, renewed);
    EXPECT_EQ(renewed_head, cache->header_text(renewed));
    cache->cache_close(validating, false);
    // The old object still reads whole; the new one is what is found.
    std::unique_ptr<Filebuf> old_body(cache->read_filebuf(old_reader));
    ASSERT_NE(nullptr, old_body);
    EXPECT_EQ(BODY, std::string(old_body->data, old_body->size));
    cache->cache_close(old_reader, false);
    cache->cache_close(renewed, false);
    EXPECT_EQ(BODY, body_of(KEY));
    EXPECT_EQ(renewed_head + BODY, read_file(cache_file_path(store(), KEY)));
    // Renewing an object that is no longer found makes nothing.
    CACHEMAP* again = cache->cache_open(connection.get(), KEY, NULL, 0);
    ASSERT_NE(nullptr, again);
    cache->retire(again);
    EXPECT_FALSE(cache->exists(KEY));
    EXPECT_EQ(nullptr, cache->renew(connection.get(), again, renewed_head.c_str()));
    cache->cache_close(again, false);
    EXPECT_EQ("(none)", body_of(KEY));
    struct stat status;
    EXPECT_NE(0, stat(cache_file_path(store(), KEY).c_str(), &status));
}

TEST_F(CacheTest, ARenewedObjectSurvivesARestart) {
    start();
    ASSERT_TRUE(store_object(KEY, BODY));
    CACHEMAP* validating = cache->cache_open(connection.get(), KEY, NULL, 0);
    ASSERT_NE(nullptr, validating);
    std::string renewed_head = head_for(BODY.size(), "X-Renewed: 1\r\n");
    CACHEMAP* renewed = cache->renew(connection.get(), validating, renewed_head.c_str());
    ASSERT_NE(nullptr, renewed);
    cache->cache_close(validating, false);
    cache->cache_close(renewed, false);
    start(document);
    CACHEMAP* read = cache->cache_open(connection.get(), KEY, NULL, 0);
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(renewed_head, cache->header_text(read));
    cache->cache_close(read, false);
    EXPECT_EQ(BODY, body_of(KEY));
}

TEST_F(CacheTest, InvalidatingAKeyDropsItsObject) {
    start();
    ASSERT_TRUE(store_object(KEY, BODY));
    cache->invalidate_key("http://example.org:80/another");
    EXPECT_EQ(BODY, body_of(KEY));
    cache->invalidate_key(KEY);
    EXPECT_EQ("(none)", body_of(KEY));
    cache->invalidate_key(KEY);
    cache->invalidate_key(NULL);
}

std::atomic<int> disk_calls{0};
std::atomic<int> disk_calls_off_helpers{0};

// Each of the store's calls takes a slow disk's tenth of a second.
void slow_disk_call() {
    disk_calls++;
    if (!HelperPool::on_helper_thread()) disk_calls_off_helpers++;
    usleep(100000);
}

// Runs `work` on a flow of a one-loop runtime whose store calls take a slow
// disk's time, beside a flow of the same loop that ticks every 5 ms: the
// store's calls it made, after checking each ran on a helper and that the
// loop ran on meanwhile.
int store_calls_on_a_flow(const std::function<void()>& work) {
    Runtime runtime(test_runtime(1));
    EXPECT_TRUE(runtime.start());
    disk_calls = 0;
    disk_calls_off_helpers = 0;
    DiskQueue::set_observer(slow_disk_call);
    std::atomic<bool> worked{false};
    std::atomic<int> ticks{0};
    FlowLatch done(2);
    runtime.spawn_on(0, [&] {
        work();
        worked = true;
        done.count_down();
    });
    runtime.spawn_on(0, [&] {
        while (!worked.load()) {
            ticks++;
            flow_sleep_ms(5);
        }
        done.count_down();
    });
    EXPECT_TRUE(done.wait(30000));
    runtime.shutdown();
    DiskQueue::set_observer(nullptr);
    EXPECT_EQ(0, disk_calls_off_helpers.load());
    EXPECT_GE(ticks.load(), 10 * disk_calls.load()) << "the loop stalled behind the store's calls";
    return disk_calls.load();
}

// On the road, every call on the store's files runs on a helper while the
// request's flow is parked: a slow disk holds that flow only, and the other
// flows of its loop run on. Writing an object makes its file, reserves its
// room, journals it, sets its times and closes it; reading it after a
// restart maps its file.
TEST_F(CacheTest, OnAFlowTheStoresCallsRunOnHelpersWhileTheLoopRunsOn) {
    start();
    EXPECT_GE(store_calls_on_a_flow([&] { EXPECT_TRUE(store_object(KEY, BODY)); }), 5);
    std::string journal = read_file(store() + "/journal");
    JournalRecord record;
    ASSERT_TRUE(journal_line_parse(journal.substr(journal.rfind('\n', journal.size() - 2) + 1), &record)) << journal;
    EXPECT_FALSE(record.flags & (CACHE_WRITING | CACHE_INVALID));
    EXPECT_EQ(head_for(BODY.size()) + BODY, read_file(cache_file_path(store(), KEY)));
    start(document);
    std::string body;
    EXPECT_GE(store_calls_on_a_flow([&] { body = body_of(KEY); }), 1);
    EXPECT_EQ(BODY, body);
}

// A reader that comes while the writer's file is still being made waits
// for it, and reads what the writer writes: it neither misses nor spoils
// the new object.
TEST_F(CacheTest, AReaderWaitsForTheFileOfANewObject) {
    start();
    Runtime runtime(test_runtime(1));
    ASSERT_TRUE(runtime.start());
    DiskQueue::set_observer(slow_disk_call);
    CACHEMAP* written = NULL;
    CACHEMAP* read = NULL;
    std::string body = "(not read)";
    FlowLatch done(2);
    runtime.spawn_on(0, [&] {
        written = cache->cache_open(connection.get(), KEY, head_for(BODY.size()).c_str(), CACHE_WRITING);
        if (written != NULL) {
            cache->add(written, BODY.data(), BODY.size());
            cache->cache_close(written, true);
        }
        done.count_down();
    });
    runtime.spawn_on(0, [&] {
        flow_sleep_ms(30);
        read = cache->cache_open(connection.get(), KEY, NULL, 0);
        if (read != NULL) {
            std::unique_ptr<Filebuf> whole(cache->read_filebuf(read));
            body = whole != NULL ? std::string(whole->data != NULL ? whole->data : "", whole->size) : "(failed)";
            cache->cache_close(read, false);
        }
        done.count_down();
    });
    bool finished = done.wait(30000);
    runtime.shutdown();
    DiskQueue::set_observer(nullptr);
    ASSERT_TRUE(finished);
    ASSERT_NE(nullptr, written);
    EXPECT_EQ(written, read);
    EXPECT_EQ(BODY, body);
    EXPECT_EQ(BODY, body_of(KEY));
}

void short_disk_call() { usleep(300); }

// Flows on two loops write, read and drop the same few keys at once while
// the store's calls run on helpers, each a little slow, so that the flows
// meet inside the cache: nothing deadlocks, a read gets the whole body or
// nothing, and the journal left holds only whole lines.
TEST_F(CacheTest, FlowsWritingReadingAndDroppingTheSameKeysAtOnce) {
    start();
    Runtime runtime(test_runtime(2, 3));
    ASSERT_TRUE(runtime.start());
    DiskQueue::set_observer(short_disk_call);
    constexpr int FLOWS = 24;
    constexpr int ROUNDS = 20;
    std::atomic<int> bad_reads{0};
    FlowLatch done(FLOWS);
    for (int f = 0; f < FLOWS; f++) {
        runtime.spawn([&, f] {
            for (int round = 0; round < ROUNDS; round++) {
                std::string key = std::string(KEY) + std::to_string((f + round) % 3);
                switch ((f * 7 + round) % 4) {
                case 0: store_object(key, BODY); break;
                case 1: cache->invalidate_key(key.c_str()); break;
                default: {
                    std::string body = body_of(key);
                    if (body != BODY && body != "(none)" && body != "(failed)") bad_reads++;
                }
                }
            }
            done.count_down();
        });
    }
    bool finished = done.wait(60000);
    runtime.shutdown();
    DiskQueue::set_observer(nullptr);
    ASSERT_TRUE(finished) << "the flows did not end";
    EXPECT_EQ(0, bad_reads.load());
    std::string journal = read_file(store() + "/journal");
    size_t start_of_line = 0;
    for (size_t end; (end = journal.find('\n', start_of_line)) != std::string::npos; start_of_line = end + 1) {
        JournalRecord record;
        EXPECT_TRUE(journal_line_parse(journal.substr(start_of_line, end + 1 - start_of_line), &record));
    }
    EXPECT_EQ(journal.size(), start_of_line) << "a partial line ends the journal";
}

// What an answer from the cache is built from: the head as the relay frames
// it, written out, with the fields the road reads.
std::string framed_head(CONNECTION_T* connection, CACHEMAP* entry, HEADER* head) {
    if (head == NULL) return "(no head)";
    connection->cachemap = entry;
    connection->response = head;
    cached_head_framing(connection);
    Filebuf text;
    header_send_filebuf(&text, head, connection, HEADER_SEND_CLIENT + 1);
    std::string seen(text.data != NULL ? text.data : "", static_cast<size_t>(text.size));
    auto field = [](const char* value) { return std::string(value != NULL ? value : "(none)") + "|"; };
    seen += std::to_string(head->code) + "|" + std::to_string(head->version) + "|" + std::to_string(head->flags) +
            "|" + std::to_string(head->content_length) + "|" + std::to_string(head->chunked) + "|" +
            std::to_string(head->connection) + "|" + std::to_string(head->headers.size()) + "|";
    for (const char* value : {head->raw, head->content_type, head->mimetype, head->content_encoding,
                              head->cache_control, head->expires, head->last_modified, head->location, head->age})
        seen += field(value);
    connection->response = NULL;
    connection->cachemap = NULL;
    http_header_free(head);
    return seen;
}

// A hit copies the entry's parsed head rather than parsing its text again:
// the answer is built from the same head either way, for an entry complete
// or still written, whatever framing its head announced.
TEST_F(CacheTest, TheCopiedStoredHeadIsTheHeadAParseGives) {
    start();
    // The relay's framing asks the process's cache.
    CacheSection* saved = cache_section;
    cache_section = cache.get();
    std::shared_ptr<void> restore(nullptr, [saved](void*) { cache_section = saved; });
    const std::string heads[] = {
        head_for(BODY.size(), "ETag: \"a\"\r\nX-Twice: 1\r\nX-Twice: 2\r\nConnection: close\r\n"),
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: max-age=60\r\n"
        "Content-Type: text/html; charset=utf-8\r\nLocation: /elsewhere\r\n\r\n",
        "HTTP/1.0 200 OK\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Encoding: gzip\r\n"
        "Expires: Tue, 01 Jan 2030 00:00:00 GMT\r\nAge: 12\r\n\r\n",
    };
    int made = 0;
    for (const std::string& head : heads) {
        for (bool complete : {false, true}) {
            std::string key = std::string(KEY) + std::to_string(made++);
            CACHEMAP* writer = cache->cache_open(connection.get(), key.c_str(), head.c_str(), CACHE_WRITING);
            ASSERT_NE(nullptr, writer) << head;
            ASSERT_EQ(static_cast<int64_t>(BODY.size()), cache->add(writer, BODY.data(), BODY.size()));
            if (complete) cache->cache_close(writer, true);
            CACHEMAP* reader = cache->cache_open(connection.get(), key.c_str(), NULL, 0);
            ASSERT_NE(nullptr, reader) << head;
            std::string parsed = framed_head(connection.get(), reader,
                                             http_header_parse_response(cache->header_text(reader).c_str()));
            EXPECT_EQ(parsed, framed_head(connection.get(), reader, cache->stored_head_copy(reader)))
                << head << (complete ? " (complete)" : " (written)");
            EXPECT_NE(std::string::npos, parsed.find("\r\n\r\n")) << parsed;
            cache->cache_close(reader, false);
            if (!complete) cache->cache_close(writer, true);
        }
    }
}

TEST(CacheFlags, NamesInBitOrder) {
    EXPECT_EQ("CACHE_DISK, CACHE_MEM", CacheSection::flag_names(CACHE_DISK | CACHE_MEM | CACHE_COND));
    EXPECT_EQ("", CacheSection::flag_names(0));
    EXPECT_EQ("CACHE_WRITING, CACHE_FORCE", CacheSection::flag_names(CACHE_FORCE | CACHE_WRITING));
}

}  // namespace
