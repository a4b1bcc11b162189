#include <gtest/gtest.h>

#include "core/hooks.h"

namespace {

int calls_first = 0;
int calls_second = 0;

int answers(void*, void*) {
    calls_first++;
    return 1;
}
int goes_on(void*, void*) {
    calls_second++;
    return 0;
}

TEST(Hooks, RegisteredOnceWhateverThePoint) {
    Hooks registry;
    EXPECT_EQ(1, registry.Add(goes_on, HOOK_PRERESPMOD));
    EXPECT_EQ(0, registry.Add(goes_on, HOOK_POSTRESPMOD));
    calls_second = 0;
    EXPECT_EQ(0, registry.Execute(HOOK_POSTRESPMOD, NULL, NULL));
    EXPECT_EQ(0, calls_second);
    EXPECT_EQ(0, registry.Execute(HOOK_PRERESPMOD, NULL, NULL));
    EXPECT_EQ(1, calls_second);
}

TEST(Hooks, AnsweringHandlerStopsTheList) {
    Hooks registry;
    registry.Add(answers, HOOK_PRERESPMOD);
    registry.Add(goes_on, HOOK_PRERESPMOD);
    calls_first = calls_second = 0;
    EXPECT_EQ(1, registry.Execute(HOOK_PRERESPMOD, NULL, NULL));
    EXPECT_EQ(1, calls_first);
    EXPECT_EQ(0, calls_second);
    EXPECT_EQ(0, registry.Execute(HOOK_STARTUP, NULL, NULL));
}

TEST(Hooks, RemoveTakesTheHandlerOut) {
    Hooks registry;
    registry.Add(answers, HOOK_PRERESPMOD);
    EXPECT_EQ(1, registry.Remove(answers));
    EXPECT_EQ(0, registry.Remove(answers));
    EXPECT_EQ(0, registry.Execute(HOOK_PRERESPMOD, NULL, NULL));
    EXPECT_EQ(1, registry.Add(answers, HOOK_POSTRESPMOD));
}

}  // namespace
