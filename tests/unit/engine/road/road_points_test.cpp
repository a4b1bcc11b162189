// The road points: handlers run in attachment order until one answers, each
// at most once per point, and learn where they run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/filebuf.h"
#include "engine/road/road_points.h"

namespace {

std::vector<std::string> ran;

RoadVerdict first(CONNECTION_T*, RoadStop* stop) {
    ran.push_back(std::string("first@") + std::to_string(stop->point));
    return ROAD_GO_ON;
}
RoadVerdict answering(CONNECTION_T*, RoadStop* stop) {
    ran.push_back("answering" + std::string(stop->buffer != nullptr ? "+buffer" : ""));
    return ROAD_ANSWERED;
}
RoadVerdict last(CONNECTION_T*, RoadStop*) {
    ran.push_back("last");
    return ROAD_GO_ON;
}

// The point the tests use, left as it was found.
class RoadPoints : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(road_attached(ROAD_BODY_PAGES));
        ran.clear();
    }
    void TearDown() override {
        for (road_handler_t handler : {first, answering, last}) road_detach(ROAD_BODY_PAGES, handler);
    }
};

TEST_F(RoadPoints, HandlersRunInAttachmentOrderUntilOneAnswers) {
    EXPECT_EQ(ROAD_GO_ON, road_run(ROAD_BODY_PAGES, NULL));
    EXPECT_TRUE(ran.empty());
    ASSERT_EQ(1, road_attach(ROAD_BODY_PAGES, first));
    ASSERT_EQ(1, road_attach(ROAD_BODY_PAGES, answering));
    ASSERT_EQ(1, road_attach(ROAD_BODY_PAGES, last));
    EXPECT_TRUE(road_attached(ROAD_BODY_PAGES));
    EXPECT_EQ(ROAD_ANSWERED, road_run(ROAD_BODY_PAGES, NULL));
    EXPECT_EQ((std::vector<std::string>{"first@" + std::to_string(ROAD_BODY_PAGES), "answering"}), ran);

    ran.clear();
    ASSERT_EQ(1, road_detach(ROAD_BODY_PAGES, answering));
    EXPECT_EQ(ROAD_GO_ON, road_run(ROAD_BODY_PAGES, NULL));
    EXPECT_EQ((std::vector<std::string>{"first@" + std::to_string(ROAD_BODY_PAGES), "last"}), ran);
}

TEST_F(RoadPoints, AHandlerIsAttachedToAPointOnce) {
    EXPECT_EQ(1, road_attach(ROAD_BODY_PAGES, first));
    EXPECT_EQ(0, road_attach(ROAD_BODY_PAGES, first));
    EXPECT_EQ(0, road_attach(ROAD_BODY_PAGES, nullptr));
    EXPECT_EQ(0, road_attach(ROAD_POINT_COUNT, first));
    road_run(ROAD_BODY_PAGES, NULL);
    EXPECT_EQ(1u, ran.size());
    EXPECT_EQ(1, road_detach(ROAD_BODY_PAGES, first));
    EXPECT_EQ(0, road_detach(ROAD_BODY_PAGES, first));
    EXPECT_FALSE(road_attached(ROAD_BODY_PAGES));
}

TEST_F(RoadPoints, TheStopCarriesThePointAndWhatTheRoadHandsOver) {
    ASSERT_EQ(1, road_attach(ROAD_BODY_PAGES, answering));
    Filebuf body;
    RoadStop stop;
    stop.buffer = &body;
    EXPECT_EQ(ROAD_ANSWERED, road_run(ROAD_BODY_PAGES, NULL, &stop));
    EXPECT_EQ(ROAD_BODY_PAGES, stop.point);
    EXPECT_EQ((std::vector<std::string>{"answering+buffer"}), ran);
}

}  // namespace
