#include "Morvik/AppPickerDialog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdlib>

#include <future>
#include <thread>

#include "Morvik/tests/TestDisplay.h"
#include "platform/tests/TempFolder.h"

extern char** environ;

// GTK's font and type caches live until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo\n"
           "leak:libgobject-2.0.so\nleak:libglib-2.0.so\nleak:libgio-2.0.so\n";
}

namespace {

using namespace std::chrono_literals;
using Morvik::AppPicker::Dialog;
using Morvik::AppPicker::Entry;

bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

struct AppPickerDialogTests : ::testing::Test {
    GtkWidget* parent = nullptr;
    std::vector<Entry> entries = {{"Mail", "/Applications/Mail.app"},
                                  {"Telegram", "/Applications/Telegram.app"},
                                  {"Terminal", "/Applications/Utilities/Terminal.app"}};
    int calls = 0;
    std::optional<std::string> result;

    void SetUp() override {
        if (!Morvik::testing::startDisplay()) GTEST_SKIP() << "no X display (Xvfb) for the dialog";
        parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(parent);
    }
    void TearDown() override {
        if (parent != nullptr) gtk_widget_destroy(parent);
        iterateUntil([] { return false; }, 50ms);
    }

    std::shared_ptr<Dialog> present(bool russian = false) {
        auto dialog = Dialog::present(
            GTK_WINDOW(parent), russian, [this] { return entries; },
            [this](std::optional<std::string> path) {
                ++calls;
                result = std::move(path);
            });
        EXPECT_TRUE(iterateUntil([&] { return dialog->scanned(); }));
        return dialog;
    }
    void type(const std::shared_ptr<Dialog>& dialog, const char* text) {
        gtk_entry_set_text(dialog->search(), text);
        iterateUntil([] { return false; }, 20ms);
    }
    bool addEnabled(const std::shared_ptr<Dialog>& dialog) {
        return gtk_widget_get_sensitive(dialog->addButton()) != FALSE;
    }
};

TEST_F(AppPickerDialogTests, TypingNarrowsTheListAndOneHitIsSelectedForAdd) {
    auto dialog = present();
    EXPECT_EQ(dialog->visible().size(), 3u);
    EXPECT_FALSE(addEnabled(dialog));
    EXPECT_STREQ(gtk_entry_get_placeholder_text(dialog->search()), "Search by name or path");
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(dialog->search()))),
                 "Search by name or path");
    type(dialog, "te");
    EXPECT_EQ(dialog->visible().size(), 2u);
    EXPECT_FALSE(addEnabled(dialog));
    type(dialog, "utilities");
    ASSERT_EQ(dialog->visible().size(), 1u);
    EXPECT_TRUE(addEnabled(dialog));
    type(dialog, "   ");
    EXPECT_EQ(dialog->visible().size(), 3u);
    EXPECT_FALSE(addEnabled(dialog));
    type(dialog, "zzz");
    EXPECT_TRUE(dialog->visible().empty());
    EXPECT_FALSE(addEnabled(dialog));
    type(dialog, "TELEGRAM");
    ASSERT_TRUE(addEnabled(dialog));
    gtk_button_clicked(GTK_BUTTON(dialog->addButton()));
    ASSERT_TRUE(iterateUntil([&] { return calls == 1; }));
    EXPECT_EQ(result, "/Applications/Telegram.app");
    EXPECT_EQ(dialog->dialog(), nullptr);
}

// A Linux desktop keeps no app bundles: the sheet says so, and the
// choosers stay; a search that matches nothing says that instead.
TEST_F(AppPickerDialogTests, AnEmptyListSaysWhy) {
    auto dialog = present();
    EXPECT_EQ(dialog->emptyState(), nullptr);
    type(dialog, "zzz");
    ASSERT_NE(dialog->emptyState(), nullptr);
    EXPECT_STREQ(dialog->emptyState(), "No app matches the search.");
    type(dialog, "");
    EXPECT_EQ(dialog->emptyState(), nullptr);
    gtk_dialog_response(dialog->dialog(), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(iterateUntil([&] { return calls == 1; }));

    entries.clear();
    auto none = present();
    ASSERT_NE(none->emptyState(), nullptr);
    EXPECT_STREQ(none->emptyState(), "No apps found in Applications. Choose an app or a folder instead.");
    EXPECT_TRUE(gtk_widget_get_visible(none->chooserButton(false)));
    EXPECT_TRUE(gtk_widget_get_visible(none->chooserButton(true)));
    gtk_dialog_response(none->dialog(), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(iterateUntil([&] { return calls == 2; }));
    auto russian = present(true);
    ASSERT_NE(russian->emptyState(), nullptr);
    EXPECT_STREQ(russian->emptyState(), "В папке «Программы» приложений нет. Выберите приложение или папку.");
    gtk_dialog_response(russian->dialog(), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(iterateUntil([&] { return calls == 3; }));
}

TEST_F(AppPickerDialogTests, EscapeAndCancelGiveNothing) {
    for (const bool escape : {true, false}) {
        calls = 0;
        result = "unset";
        auto dialog = present(true);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog->dialog())), "Выберите приложение");
        type(dialog, "Mail");
        if (escape) {
            GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
            event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(dialog->dialog()))));
            event->key.keyval = GDK_KEY_Escape;
            event->key.send_event = TRUE;
            GdkKeymapKey* keys = nullptr;
            gint count = 0;
            gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Escape,
                                              &keys, &count);
            if (count > 0) event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
            g_free(keys);
            gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
            gtk_main_do_event(event);
            gdk_event_free(event);
        } else {
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog->dialog(), GTK_RESPONSE_CANCEL)));
        }
        ASSERT_TRUE(iterateUntil([&] { return calls == 1; })) << (escape ? "escape" : "cancel");
        EXPECT_EQ(result, std::nullopt);
    }
}

// The chooser behind GtkFileChooserNative, when no portal serves it.
GtkFileChooser* visibleChooser() {
    GtkFileChooser* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_FILE_CHOOSER(item->data);
    }
    g_list_free(toplevels);
    return found;
}

GtkFileChooser* openChooser() {
    iterateUntil([] { return visibleChooser() != nullptr; });
    return visibleChooser();
}

TEST_F(AppPickerDialogTests, EachChooserButtonOpensTheChooserAndYieldsItsPathOrNothing) {
    platform::testing::TempFolder folder;
    const auto bundle = folder / "Some.app";
    const auto plain = folder / "Plain";
    std::filesystem::create_directories(bundle);
    std::filesystem::create_directories(plain);
    struct Case {
        bool folderButton;
        std::filesystem::path choice;  // empty: the chooser is cancelled
        std::optional<std::string> expected;
    };
    for (const auto& c : {Case{true, plain, plain.string()}, Case{false, bundle, bundle.string()},
                          Case{false, plain, std::nullopt}, Case{true, {}, std::nullopt}}) {
        calls = 0;
        result = "unset";
        auto dialog = present();
        gtk_button_clicked(GTK_BUTTON(dialog->chooserButton(c.folderButton)));
        EXPECT_EQ(dialog->dialog(), nullptr) << "the list closes";
        GtkFileChooser* chooser = openChooser();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        if (c.choice.empty()) {
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        } else {
            gtk_file_chooser_set_current_folder(chooser, c.choice.c_str());
            iterateUntil([&] {
                gchar* now = gtk_file_chooser_get_filename(chooser);
                const bool there = now != nullptr && c.choice == now;
                g_free(now);
                return there;
            });
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        }
        ASSERT_TRUE(iterateUntil([&] { return calls == 1; }));
        EXPECT_EQ(result, c.expected) << c.choice;
        EXPECT_EQ(visibleChooser(), nullptr) << "the list does not come back either";
        EXPECT_EQ(dialog->dialog(), nullptr);
    }
}

TEST_F(AppPickerDialogTests, EndingTheSheetBeforeTheScanIsDoneLeavesTheTableAlone) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto dialog = Dialog::present(
        GTK_WINDOW(parent), false,
        [this, released] {
            released.wait();
            return entries;
        },
        [this](std::optional<std::string> path) {
            ++calls;
            result = std::move(path);
        });
    gtk_dialog_response(dialog->dialog(), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(iterateUntil([&] { return calls == 1; }));
    dialog.reset();  // the caller lets go before the scan ends
    release.set_value();
    iterateUntil([] { return false; }, 300ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, std::nullopt);
}

}  // namespace
