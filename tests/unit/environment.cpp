// Every test process gets the worker table (the main thread owns slot 0, so
// it may log) and the process-wide state, as the daemon has after start-up.
#include <gtest/gtest.h>

#include "app/state.h"
#include "core/global.h"
#include "core/threads.h"

namespace {

class CoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        threads_init();
        if (global == NULL) process_state_create();
    }
};

::testing::Environment* const core_environment = ::testing::AddGlobalTestEnvironment(new CoreEnvironment);

}  // namespace
