/*
 * Drives the restart dialog through real GTK widgets on a test display and checks its labels, its
 * texts and the yes or no that reaches the caller. Two tests present the dialog on the test
 * thread, read it with look() and answer it by sending a GTK response or a click. The third calls
 * ask() from a worker while the test thread runs the main loop through iterate(), looking for the
 * dialog to answer.
 */
#include "Morvik/RestartConfirmation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "Morvik/tests/TestDisplay.h"

namespace {

using namespace std::chrono_literals;
namespace Confirmation = Morvik::RestartConfirmation;

// The dialog's buttons by their labels, and its texts.
struct Seen {
    std::vector<std::string> buttons;
    std::string text;
};

// Buttons are looked up by response id, so their order in the result is Cancel, Accept, Close
// whatever the layout on screen, and an id without a button adds nothing.
Seen look(GtkDialog* dialog) {
    Seen seen;
    for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CLOSE}) {
        if (GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response))
            seen.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
    }
    gchar* primary = nullptr;
    gchar* secondary = nullptr;
    // g_object_get hands back newly allocated copies of string properties, which is why both are
    // freed below; a null one counts as empty text.
    g_object_get(dialog, "text", &primary, "secondary-text", &secondary, nullptr);
    seen.text = std::string(primary != nullptr ? primary : "") + "\n" + (secondary != nullptr ? secondary : "");
    g_free(primary);
    g_free(secondary);
    return seen;
}

// Runs the default main context without blocking until `done` holds or the limit passes. With the
// default `done` it uses up the whole limit, which gives a new dialog time to settle.
void iterate(
    std::chrono::milliseconds limit, const std::function<bool()>& done = [] { return false; }) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(5ms);
    }
}

struct RestartConfirmationTests : ::testing::Test {
    void SetUp() override {
        if (!Morvik::testing::startDisplay()) GTEST_SKIP() << "no X display (Xvfb) for the dialog";
    }
};

TEST_F(RestartConfirmationTests, OnlyRestartSaysYesAndTheSafeAnswerIsTheDefault) {
    for (const auto& [response, expected] :
         {std::pair{GTK_RESPONSE_ACCEPT, true}, std::pair{GTK_RESPONSE_CANCEL, false},
          std::pair{GTK_RESPONSE_DELETE_EVENT, false}}) {
        // Left unset until the callback runs, so a callback that never came is told apart from a
        // false answer.
        std::optional<bool> answer;
        GtkDialog* dialog = Confirmation::present(nullptr, false, {}, [&](bool yes) { answer = yes; });
        const Seen seen = look(dialog);
        EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Cancel", "Restart"}));
        EXPECT_NE(seen.text.find("Restart the computer now?"), std::string::npos) << seen.text;
        EXPECT_NE(seen.text.find("Save your work"), std::string::npos) << seen.text;
        iterate(50ms);
        gtk_dialog_response(dialog, response);
        EXPECT_EQ(answer, expected) << response;
    }
    // Enter answers the default: Cancel.
    std::optional<bool> answer;
    GtkDialog* dialog = Confirmation::present(nullptr, true, {}, [&](bool yes) { answer = yes; });
    EXPECT_EQ(look(dialog).buttons, (std::vector<std::string>{"Отмена", "Перезагрузить"}));
    iterate(50ms);
    g_signal_emit_by_name(gtk_window_get_default_widget(GTK_WINDOW(dialog)), "clicked");
    EXPECT_EQ(answer, false);
}

TEST_F(RestartConfirmationTests, ProgramsHoldingTheRestartAreNamedAsPlainIsolatedTextAndOnlyCloseIsOffered) {
    std::optional<bool> answer;
    const std::vector<platform::RebootBlocker> blockers = {{"Backup <b>", "Copying \u202Egnp.exe"}, {"Mail", ""}};
    GtkDialog* dialog = Confirmation::present(nullptr, false, blockers, [&](bool yes) { answer = yes; });
    const Seen seen = look(dialog);
    EXPECT_EQ(seen.buttons, std::vector<std::string>{"OK"});
    EXPECT_NE(seen.text.find("can’t restart now"), std::string::npos) << seen.text;
    EXPECT_NE(seen.text.find("\u2068Backup <b>\u2069: \u2068Copying \u202Egnp.exe\u2069"), std::string::npos)
        << seen.text;
    EXPECT_NE(seen.text.find("\n\u2068Mail\u2069"), std::string::npos) << seen.text;
    // No Restart button was offered, yet even the response that otherwise means yes must answer
    // false.
    gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(answer, false);
}

TEST_F(RestartConfirmationTests, AWorkerWaitsForTheAnswerGivenOnTheMainThread) {
    auto asked = std::async(std::launch::async, [] { return Confirmation::ask(false, {}); });
    GtkDialog* shown = nullptr;
    iterate(30s, [&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* item = all; item != nullptr; item = item->next) {
            if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                shown = GTK_DIALOG(item->data);
        }
        g_list_free(all);
        return shown != nullptr;
    });
    ASSERT_NE(shown, nullptr);
    // The worker is still blocked while the dialog is open. No main loop pass follows the response
    // below, so handling that response must itself release it.
    EXPECT_EQ(asked.wait_for(100ms), std::future_status::timeout);
    gtk_dialog_response(shown, GTK_RESPONSE_ACCEPT);
    EXPECT_TRUE(asked.get());
}

}  // namespace
