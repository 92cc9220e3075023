/*
 * Checks that a quit request passed to QuitEvents::deliver reaches the installed handler together
 * with a reply, and that the reply carries one answer back to the shell's callback, here the one
 * collect() makes. The handlers are static state shared by the whole process, so the fixture
 * clears them before and after each test.
 */
#include "platform/QuitEvents.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using platform::QuitEvents;
using Answers = std::vector<QuitEvents::Answer>;

class QuitEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        QuitEvents::clearHandler();
        QuitEvents::setTerminateHandler(nullptr);
    }
    // The reset runs again because tests install lambdas that capture their locals by reference;
    // one left installed would refer to destroyed variables.
    void TearDown() override { SetUp(); }
    QuitEvents::Reply collect() {
        return [this](QuitEvents::Answer answer) { answers.push_back(answer); };
    }
    Answers answers;
};

TEST_F(QuitEventsTest, WithoutAHandlerNothingIsTakenAndNothingAnswered) {
    EXPECT_FALSE(QuitEvents::hasHandler());
    EXPECT_FALSE(QuitEvents::deliver(collect()));
    EXPECT_TRUE(answers.empty());
}

TEST_F(QuitEventsTest, TheHandlersAnswerReachesTheShellOnceWithItsErrorNumber) {
    std::vector<QuitEvents::Reply> held;
    QuitEvents::setHandler([&](QuitEvents::Reply reply) { held.push_back(std::move(reply)); });
    ASSERT_TRUE(QuitEvents::hasHandler());
    ASSERT_TRUE(QuitEvents::deliver(collect()));
    ASSERT_TRUE(QuitEvents::deliver(collect()));
    // Answered later, and only once however often the host replies.
    EXPECT_TRUE(answers.empty());
    held[0](QuitEvents::Answer::refused);
    // A second answer through the same reply is dropped: held[0] stays refused, and the terminate
    // in the list comes from held[1].
    held[0](QuitEvents::Answer::terminate);
    held[1](QuitEvents::Answer::terminate);
    EXPECT_EQ(answers, (Answers{QuitEvents::Answer::refused, QuitEvents::Answer::terminate}));
    EXPECT_EQ(QuitEvents::errorNumber(QuitEvents::Answer::refused), -128);
    EXPECT_EQ(QuitEvents::errorNumber(QuitEvents::Answer::terminate), 0);
    // Destroying replies that were already answered must not send the answer an unanswered one
    // gives.
    held.clear();
    EXPECT_EQ(answers.size(), 2u);

    QuitEvents::clearHandler();
    EXPECT_FALSE(QuitEvents::deliver(collect()));
}

TEST_F(QuitEventsTest, AReplyDroppedUnansweredLetsTheAppQuit) {
    // The reply is a by-value parameter, so it is destroyed unanswered when the handler returns.
    QuitEvents::setHandler([](QuitEvents::Reply) {});
    ASSERT_TRUE(QuitEvents::deliver(collect()));
    EXPECT_EQ(answers, Answers{QuitEvents::Answer::terminate});
}

TEST_F(QuitEventsTest, TheHostsTerminateRequestRunsTheShellsHandler) {
    int terminated = 0;
    QuitEvents::setTerminateHandler([&] { ++terminated; });
    QuitEvents::requestTerminate();
    EXPECT_EQ(terminated, 1);
    // Without a shell handler and without an application: nothing happens.
    QuitEvents::setTerminateHandler(nullptr);
    QuitEvents::requestTerminate();
    EXPECT_EQ(terminated, 1);
}

}  // namespace
