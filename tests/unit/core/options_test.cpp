#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/options.h"

namespace {

OptionResult parse(std::vector<std::string> words) {
    words.insert(words.begin(), "corvadine");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(argv.size() - 1), argv.data());
}

struct OptionCase {
    std::vector<std::string> args;
    OptionResult result;
    std::function<bool()> holds;
    const char* what;
};

class OptionsTest : public ::testing::Test {
protected:
    void TearDown() override { options_reset(); }
};

TEST_F(OptionsTest, ValuesAreTakenOrRefusedAsDocumented) {
    const OptionCase cases[] = {
        {{"-P", "0:0"}, OPTIONS_RUN, [] { return authflag == 1 && password_cachesize == 100; }, "0:0 bypasses the cache"},
        {{"-P", "50:0"}, OPTIONS_RUN, [] { return password_cachesize == 50 && password_cachexpire == 0 && authflag == 0; },
         "50:0"},
        {{"-P", "-1:-1"}, OPTIONS_RUN, [] { return password_cachesize == 100 && password_cachexpire == 600; },
         "-1:-1 changes nothing"},
        {{"-P", "100"}, OPTIONS_EXIT_ERROR, [] { return true; }, "-P without colon"},
        {{"-b", "16384"}, OPTIONS_RUN, [] { return SND_BUF == 0 && RCV_BUF == 0 && BLOCKSIZE == DEFAULT_RELAY_BLOCK; },
         "one part ignored"},
        {{"-b", "4096:16384"}, OPTIONS_RUN, [] { return SND_BUF == 4096 && RCV_BUF == 16384 && BLOCKSIZE == 16385; },
         "two parts"},
        {{"-b", "-1:-1"}, OPTIONS_EXIT_ERROR, [] { return BLOCKSIZE == DEFAULT_RELAY_BLOCK; }, "a relay block of 0 bytes"},
        {{"-k", "900:60"}, OPTIONS_RUN, [] { return TCP_KEEPIDLE_TIME == 900 && TCP_KEEPCNT_COUNTS == 6; },
         "two parts ignored"},
        {{"-k", "10:5:3"}, OPTIONS_RUN,
         [] { return TCP_KEEPIDLE_TIME == 10 && TCP_KEEPINTVL_TIME == 5 && TCP_KEEPCNT_COUNTS == 3; }, "three parts"},
        {{"-t", "20000"}, OPTIONS_RUN, [] { return MAXTHREADS == 16384; }, "above the table"},
        {{"-t", "3"}, OPTIONS_RUN, [] { return MAXTHREADS == 3; }, "small table"},
        {{"-t", "0"}, OPTIONS_EXIT_ERROR, [] { return MAXTHREADS == 16384; }, "no slot for the main thread"},
        {{"-z", "16"}, OPTIONS_RUN, [] { return max_opt_stack == 65536; }, "stack 2^16"},
        {{"-z", "40"}, OPTIONS_EXIT_ERROR, [] { return max_opt_stack == 1048576; }, "overflowing stack"},
        {{"-m", "/usr/lib/mods"}, OPTIONS_RUN, [] { return std::string(moduledir) == "/usr/lib/mods/"; }, "slash added"},
        {{"-m", "/usr/lib/mods/"}, OPTIONS_RUN, [] { return std::string(moduledir) == "/usr/lib/mods/"; }, "kept"},
        {{"-y", "/run/auth"}, OPTIONS_RUN, [] { return std::string(authsockdir) == "/run/auth/"; }, "slash added"},
        {{"-L", "192.168.100.100:8080"}, OPTIONS_RUN,
         [] { return std::string(listenip) == "192.168.100.100" && listenport == 8080; }, "15 characters"},
        {{"-L", "192.168.100.1000:8080"}, OPTIONS_EXIT_ERROR, [] { return listenip[0] == '\0'; }, "16 characters"},
        {{"-L", "127.0.0.1"}, OPTIONS_EXIT_ERROR, [] { return true; }, "no colon"},
        {{"-M", "master:8080"}, OPTIONS_RUN,
         [] { return slave == 1 && std::string(masterhost) == "master" && masterport == 8080; }, "master"},
        {{"-M", "master"}, OPTIONS_EXIT_ERROR, [] { return slave == 0; }, "master without colon"},
        {{"-c", std::string(300, 'c')}, OPTIONS_EXIT_ERROR, [] { return configfile[0] == '\0'; }, "path too long"},
        {{"-d", "abc"}, OPTIONS_EXIT_ERROR, [] { return loglevel == 134217727; }, "not a number"},
        {{"-f", "-d", "5"}, OPTIONS_RUN, [] { return daemonize == 0 && loglevel == 5; }, "foreground and mask"},
        {{"-v"}, OPTIONS_EXIT_OK, [] { return true; }, "version"},
        {{"-d", "7", "-h", "-d", "9"}, OPTIONS_EXIT_OK, [] { return loglevel == 7; }, "help stops where it stands"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.what);
        options_reset();
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, parse(c.args));
        testing::internal::GetCapturedStdout();
        std::string help = testing::internal::GetCapturedStderr();
        bool asks_for_help = std::find(c.args.begin(), c.args.end(), "-h") != c.args.end();
        bool help_expected = c.result == OPTIONS_EXIT_ERROR || asks_for_help;
        EXPECT_EQ(help_expected, help.find("Usage: corvadine [options]") != std::string::npos);
        EXPECT_TRUE(c.holds());
    }
}

TEST_F(OptionsTest, HelpShowsCurrentValuesAndEveryLevelBit) {
    testing::internal::CaptureStderr();
    parse({"-T", "7", "-b", "4096:16384", "-h"});
    std::string help = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, help.find("connection (default: 7)\n"));
    EXPECT_NE(std::string::npos, help.find("Buffer sizes (default: 4096:16384)\n"));
    EXPECT_NE(std::string::npos, help.find(" -d <level>           : set log level (default: 134217727)\n\n"));
    EXPECT_NE(std::string::npos, help.find("\n         1 = requests\n"));
    EXPECT_NE(std::string::npos, help.find("\n     32768 = config syncronization\n"));
    EXPECT_NE(std::string::npos, help.find("\n 134217728 = debug\n"));
    EXPECT_EQ(std::string::npos, help.find("268435456"));
    EXPECT_EQ(std::string::npos, help.find("-r <"));
}

}  // namespace
