#include "core/performance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/options.h"
#include "test_support.h"

namespace {

std::vector<std::string> split_columns(std::string line) {
    std::vector<std::string> columns;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    size_t start = 0;
    for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
        columns.push_back(line.substr(start, comma - start));
    columns.push_back(line.substr(start));
    return columns;
}

unsigned long long column(const std::vector<std::string>& columns, int number) {
    return std::stoull(columns.at(number - 1));
}

unsigned long long meminfo_kbytes(const char* field) {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    unsigned long long value;
    std::string unit;
    while (meminfo >> name >> value >> unit)
        if (name == std::string(field) + ":") return value;
    return 0;
}

class PerformanceLogTest : public ::testing::Test {
protected:
    void TearDown() override { options_reset(); }
    void use_file(const std::string& path) { snprintf(plogfile, sizeof(plogfile), "%s", path.c_str()); }
    ScratchDir dir;
};

TEST_F(PerformanceLogTest, LegendNamesThirtyOneColumns) {
    std::string legend = performance_legend;
    ASSERT_EQ(legend.back(), '\n');
    std::vector<std::string> names = split_columns(legend);
    ASSERT_EQ(names.size(), 31u);
    EXPECT_EQ(names[0], "Time Stamp (YYYYMMDDhhmmss)");
    EXPECT_EQ(names[16], "Bytes in (KBytes)");
    EXPECT_EQ(names[17], "Bytes Out (KBytes)");
    EXPECT_EQ(names[30], "Corvadine Library Memory (KBytes)");
}

TEST_F(PerformanceLogTest, ColumnsCarryTheCounters) {
    PerformanceLog log;
    log.set_connections_handled(7);
    log.set_connections_handled(12);  // assigns
    log.set_clients_in_pool(5);
    log.set_clients_in_pool(3);
    log.set_connection_pool_size(9);
    for (int i = 0; i < 2; i++) {  // the others add
        log.set_connections_closed(2);
        log.set_requests_completed(3);
        log.set_threading_error(1);
        log.set_new_connection(4);
        log.set_connection_fail(1);
        log.set_connection_pool_hit(6);
        log.set_cache_mmaps_created(8);
        log.set_cache_mmaps_deleted(7);
        log.set_dns_hit(10);
        log.set_dns_miss(11);
        log.set_dns_fail(1);
    }
    // Byte totals pass 4 GiB and are shown in whole KBytes.
    log.set_bytes_in(5ULL << 30);
    log.set_bytes_out(1023);

    std::vector<std::string> columns = split_columns(log.Build());
    ASSERT_EQ(columns.size(), 31u);
    struct Expected {
        int number;
        unsigned long long value;
    } expected[] = {{3, 12}, {4, 4},  {5, 6},        {6, 3},  {12, 2},  {13, 8},  {14, 2},  {15, 12},
                    {16, 9}, {17, 5242880}, {18, 0}, {19, 16}, {20, 14}, {21, 20}, {22, 22}, {23, 2}};
    for (const Expected& e : expected) EXPECT_EQ(column(columns, e.number), e.value) << "column " << e.number;

    log.set_bytes_out(1);
    EXPECT_EQ(column(split_columns(log.Build()), 18), 1u);
}

TEST_F(PerformanceLogTest, TimeThreadsAndMemoryColumns) {
    for (const std::string& zone : test_time_zones()) {
        ScopedTimeZone tz(zone);
        PerformanceLog log;
        time_t before = time(NULL);
        std::vector<std::string> columns = split_columns(log.Build());
        time_t after = time(NULL);
        ASSERT_EQ(columns.size(), 31u);
        EXPECT_TRUE(columns[0] == local_stamp(before, "%Y%m%d%H%M%S") ||
                    columns[0] == local_stamp(after, "%Y%m%d%H%M%S"))
            << zone << ": " << columns[0];
        EXPECT_LE(column(columns, 2), 1u);

        unsigned long long slots = 0;
        for (int state = 7; state <= 11; state++) slots += column(columns, state);
        EXPECT_EQ(slots, static_cast<unsigned long long>(MAXTHREADS));
        EXPECT_GE(column(columns, 8) + column(columns, 10), 1u) << "the test thread owns a slot";

        EXPECT_EQ(column(columns, 24), meminfo_kbytes("MemTotal"));
        EXPECT_GT(column(columns, 25), 0u);
        EXPECT_LE(column(columns, 25), column(columns, 24));
        EXPECT_GT(column(columns, 26), column(columns, 27)) << "virtual exceeds resident";
        EXPECT_GT(column(columns, 27), 0u);
        EXPECT_GT(column(columns, 29), 0u);
    }
}

TEST_F(PerformanceLogTest, MemoryUsageIsInKbytes) {
    PerformanceLog log;
    statm_t pages, kbytes;
    ASSERT_TRUE(statm_read_pages(&pages));
    ASSERT_TRUE(log.read_memory_usage(&kbytes));
    unsigned long per_page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE) / 1024);
    EXPECT_EQ(kbytes.text, pages.text * per_page);
    EXPECT_NEAR(static_cast<double>(kbytes.size), static_cast<double>(pages.size * per_page), 65536.0);
}

TEST_F(PerformanceLogTest, LegendOnceThenLines) {
    std::string path = dir.file("performance.log");
    use_file(path);
    {
        PerformanceLog log;
        log.Write();
        log.Write();
    }
    {
        PerformanceLog restarted;
        restarted.Write();
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0] + "\n", performance_legend);
    for (size_t i = 1; i < lines.size(); i++) EXPECT_EQ(split_columns(lines[i]).size(), 31u) << lines[i];
}

TEST_F(PerformanceLogTest, EmptyExistingFileGetsTheLegend) {
    std::string path = dir.file("performance.log");
    write_file(path, "");
    use_file(path);
    PerformanceLog log;
    log.Write();
    EXPECT_EQ(read_file(path).rfind(performance_legend, 0), 0u);
}

TEST_F(PerformanceLogTest, NoPathWritesNothing) {
    plogfile[0] = '\0';
    PerformanceLog log;
    log.Write();
    EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
