/*
 * Drives the app picker's dialog as live GTK widgets on a test display and checks what its
 * callback is handed. The tests share one thread with GTK, so after an action they pump the main
 * loop through iterateUntil until the awaited state shows. The scan runs on another thread: some
 * tests block it on a promise and still see the dialog answer. The fixture's `entries` is what the
 * scan returns, while `calls` and `result` record how a pick ended. The last test reads pixels
 * back from the X server to learn what the screen shows while the window manager is stopped.
 */
#include "Morvik/AppPickerDialog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <future>
#include <thread>

#include "Morvik/tests/TestDisplay.h"
#include "platform/tests/TempFolder.h"

// Passed on to openbox, whose arguments name no display, so it has to find the display in the
// environment.
extern char** environ;

// GTK's font and type caches live until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its C name and drops a leak when a pattern matches a
    // frame of the allocation's stack.
    return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo\n"
           "leak:libgobject-2.0.so\nleak:libglib-2.0.so\nleak:libgio-2.0.so\n";
}

namespace {

using namespace std::chrono_literals;
using Morvik::AppPicker::Dialog;
using Morvik::AppPicker::Entry;

// True once `done` said so: a look at the screen may differ a moment later
// (a cursor blinks, a focus ring is drawn), so it is not asked again.
bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Asked before the clock is read, so a state that already holds returns at once, and even
        // a zero limit gets one look. A `done` that is always false turns the call into a plain
        // pump for the length of `limit`.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        // FALSE keeps each turn from blocking: ready events are drained, then the short sleep
        // gives the scan's thread time to post more. The limit is looked at between drains, not
        // within one.
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(5ms);
    }
}

struct AppPickerDialogTests : ::testing::Test {
    // Null means there is no window to destroy, either because the display did not start or
    // because a test has destroyed it itself.
    GtkWidget* parent = nullptr;
    // The scan reads this through the fixture, so a test that wants another list changes it before
    // it presents the dialog, not while a scan runs.
    std::vector<Entry> entries = {{"Mail", "/Applications/Mail.app"},
                                  {"Telegram", "/Applications/Telegram.app"},
                                  {"Terminal", "/Applications/Utilities/Terminal.app"}};
    // A second report would show here as 2, whereas `result` would just be overwritten.
    int calls = 0;
    std::optional<std::string> result;

    void SetUp() override {
        // A skip leaves the test body out but still runs TearDown, which therefore has to cope
        // with a null parent.
        if (!Morvik::testing::startDisplay()) GTEST_SKIP() << "no X display (Xvfb) for the dialog";
        parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(parent);
    }
    void TearDown() override {
        if (parent != nullptr) gtk_widget_destroy(parent);
        // Lets the loop finish what the destruction queued while the fixture, which the callbacks
        // point to, still exists.
        iterateUntil([] { return false; }, 50ms);
    }

    // Returns once the scan's list has arrived, so a test can look at rows straight away. The wait
    // uses EXPECT because ASSERT cannot be used in a function that returns a value.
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
    // Replaces the whole query instead of adding to it, then pumps briefly so that work the change
    // left to the loop is done before the caller looks.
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
    // A placeholder disappears as soon as text is typed, so a screen reader needs the accessible
    // name as well.
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(GTK_WIDGET(dialog->search()))),
                 "Search by name or path");
    // "te" is in Telegram and Terminal but not in Mail or its path. With two hits neither is
    // chosen for the user, so Add stays off.
    type(dialog, "te");
    EXPECT_EQ(dialog->visible().size(), 2u);
    EXPECT_FALSE(addEnabled(dialog));
    // The word occurs just in Terminal's path, which shows that paths are searched too and that a
    // single hit is selected without a click.
    type(dialog, "utilities");
    ASSERT_EQ(dialog->visible().size(), 1u);
    EXPECT_TRUE(addEnabled(dialog));
    // Blanks count as no query: the three rows return and the selection made for the single hit is
    // dropped.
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
    // The window is gone, yet the object held by the shared pointer can still be asked.
    EXPECT_EQ(dialog->dialog(), nullptr);
}

// A Linux desktop keeps no app bundles: the sheet says so, and the
// choosers stay; a search that matches nothing says that instead.
TEST_F(AppPickerDialogTests, AnEmptyListSaysWhy) {
    auto dialog = present();
    // Null stands for a list with rows, so the text doubles as the sign that the list is empty.
    EXPECT_EQ(dialog->emptyState(), nullptr);
    type(dialog, "zzz");
    ASSERT_NE(dialog->emptyState(), nullptr);
    EXPECT_STREQ(dialog->emptyState(), "No app matches the search.");
    type(dialog, "");
    EXPECT_EQ(dialog->emptyState(), nullptr);
    gtk_dialog_response(dialog->dialog(), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(iterateUntil([&] { return calls == 1; }));

    // Changed after the first pick has ended, so that the next two scans find nothing.
    entries.clear();
    auto none = present();
    ASSERT_NE(none->emptyState(), nullptr);
    EXPECT_STREQ(none->emptyState(), "No apps found in Applications. Choose an app or a folder instead.");
    // false asks for the app button and true for the folder button; both must remain usable when
    // there is no row to pick.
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
        // A value the dialog cannot give, so that an empty result below must have come from the
        // callback.
        result = "unset";
        auto dialog = present(true);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog->dialog())), "Выберите приложение");
        // Leaves one hit, which is selected for Add. Leaving the dialog must give nothing even
        // though a choice stands.
        type(dialog, "Mail");
        if (escape) {
            GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
            // gdk_event_free releases the event's window, so the event needs a reference of its
            // own; without it the dialog's window would lose one too many.
            event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(dialog->dialog()))));
            event->key.keyval = GDK_KEY_Escape;
            event->key.send_event = TRUE;
            GdkKeymapKey* keys = nullptr;
            gint count = 0;
            // GTK looks key bindings up by hardware code, so the event carries the code this
            // display's keymap gives Escape; the key value alone would not reach the dialog's
            // close binding.
            gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Escape,
                                              &keys, &count);
            if (count > 0) event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
            g_free(keys);
            // A new event has no device, and GTK expects one on a key press.
            gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
            // Dispatched straight into GTK, past the X server, so the test does not depend on
            // which window has the focus.
            gtk_main_do_event(event);
            gdk_event_free(event);
        } else {
            // Clicks the real button rather than sending the response, so its wiring is tested as
            // well.
            gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog->dialog(), GTK_RESPONSE_CANCEL)));
        }
        ASSERT_TRUE(iterateUntil([&] { return calls == 1; })) << (escape ? "escape" : "cancel");
        EXPECT_EQ(result, std::nullopt);
    }
}

// The chooser behind GtkFileChooserNative, when no portal serves it.
GtkFileChooser* visibleChooser() {
    GtkFileChooser* found = nullptr;
    // The list is the caller's to free, but the windows in it are borrowed. If several choosers
    // are visible, the last one in the list is returned.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_FILE_CHOOSER(item->data);
    }
    g_list_free(toplevels);
    return found;
}

GtkFileChooser* openChooser() {
    // A timeout is not reported here: the second look then gives null, which the caller asserts
    // on.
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
    // A bundle is itself a folder, so the app button's chooser can also return a plain one. The
    // third row does that and expects nothing, just as the cancelled fourth row does.
    for (const auto& c : {Case{true, plain, plain.string()}, Case{false, bundle, bundle.string()},
                          Case{false, plain, std::nullopt}, Case{true, {}, std::nullopt}}) {
        calls = 0;
        result = "unset";
        auto dialog = present();
        gtk_button_clicked(GTK_BUTTON(dialog->chooserButton(c.folderButton)));
        // Checked before the loop is pumped again: the list has to close within the click itself.
        EXPECT_EQ(dialog->dialog(), nullptr) << "the list closes";
        GtkFileChooser* chooser = openChooser();
        ASSERT_NE(chooser, nullptr);
        // Holds for the app button too, because an .app is a directory and a file chooser would
        // not return it.
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        if (c.choice.empty()) {
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        } else {
            gtk_file_chooser_set_current_folder(chooser, c.choice.c_str());
            // The chooser loads a folder asynchronously. Accepting before it reports the wanted
            // path could return another folder or none, so the test waits for the name, freeing
            // each copy it is given.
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
    // Shared because the scan function is stored as a copyable std::function, and a lambda holding
    // a plain future cannot be copied.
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
    // The callback arrives while the scan is still blocked, so cancelling does not wait for the
    // scan.
    ASSERT_TRUE(iterateUntil([&] { return calls == 1; }));
    dialog.reset();  // the caller lets go before the scan ends
    release.set_value();
    // There is no event to await when nothing should happen, so a fixed spell gives a late result
    // the time to show up as a second call.
    iterateUntil([] { return false; }, 300ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, std::nullopt);
}

// The window under the sheet closes while the scan runs: the sheet goes
// with it, the pick ends with nothing, once, and the scan's end touches
// nothing that is gone.
TEST_F(AppPickerDialogTests, TheParentClosingEndsThePickWithNothing) {
    // Unlike the test above, this one keeps its pointer, so the late result meets a live object
    // whose window is gone.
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
    gtk_widget_destroy(parent);
    // Keeps TearDown from destroying the same window again.
    parent = nullptr;
    ASSERT_TRUE(iterateUntil([&] { return calls == 1; }));
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(dialog->dialog(), nullptr);
    release.set_value();
    iterateUntil([] { return false; }, 300ms);
    EXPECT_EQ(calls, 1);
    // Stays false after the release: the list that came too late was dropped, not taken in.
    EXPECT_FALSE(dialog->scanned());
}

// How far the screen shows a window as it draws itself: the share of its
// pixels that the root window, read from the X server, holds as the
// window's own drawing made off screen has them (each channel within 24).
double shownShare(GtkWidget* top) {
    const int width = gtk_widget_get_allocated_width(top);
    const int height = gtk_widget_get_allocated_height(top);
    cairo_surface_t* own = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(own);
    // Renders the widget tree into memory, which works whatever the screen currently holds and so
    // gives the picture to compare against.
    gtk_widget_draw(top, cr);
    cairo_destroy(cr);
    // Cairo may still hold drawing back, so it must be flushed before the bytes are read directly.
    cairo_surface_flush(own);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
    GdkPixbuf* shown = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    double same = 0;
    // A failed or clipped read leaves the share at 0, so the caller goes on waiting instead of
    // comparing pixels that do not line up.
    if (shown != nullptr && gdk_pixbuf_get_width(shown) == width && gdk_pixbuf_get_height(shown) == height) {
        const int channels = gdk_pixbuf_get_n_channels(shown);
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                // Rows can be padded, so the address comes from the row stride, not from width
                // times channels.
                const guchar* p =
                    gdk_pixbuf_get_pixels(shown) + row * gdk_pixbuf_get_rowstride(shown) + column * channels;
                // An RGB24 pixel is one 32-bit word with red in bits 16 to 23, green below it and
                // blue lowest: 0x336699 gives 0x33, 0x66 and 0x99.
                const auto q = reinterpret_cast<const std::uint32_t*>(
                    cairo_image_surface_get_data(own) + row * cairo_image_surface_get_stride(own))[column];
                // Against an own value of 200, a shown 224 still counts and 225 does not. One
                // channel out of range rejects the whole pixel.
                if (std::abs(p[0] - static_cast<int>((q >> 16) & 0xff)) <= 24 &&
                    std::abs(p[1] - static_cast<int>((q >> 8) & 0xff)) <= 24 &&
                    std::abs(p[2] - static_cast<int>(q & 0xff)) <= 24)
                    ++same;
            }
        }
    }
    if (shown != nullptr) g_object_unref(shown);
    cairo_surface_destroy(own);
    // The floor of 1 makes a window without area give 0 instead of a division by zero.
    return same / std::max(1, width * height);
}

// The mapped label under a widget that shows `text`, or null.
GtkWidget* mappedLabel(GtkWidget* under, const char* text) {
    // A label ends the descent: it matches on its exact text while mapped, or its branch gives
    // null. Otherwise the children are searched depth first and the first match wins.
    if (GTK_IS_LABEL(under))
        return gtk_widget_get_mapped(under) && g_strcmp0(gtk_label_get_text(GTK_LABEL(under)), text) == 0 ? under
                                                                                                          : nullptr;
    GtkWidget* found = nullptr;
    if (GTK_IS_CONTAINER(under)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(under));
        for (GList* c = children; c != nullptr && found == nullptr; c = c->next)
            found = mappedLabel(GTK_WIDGET(c->data), text);
        g_list_free(children);
    }
    return found;
}

// How many dark pixels the screen shows in a rectangle of a window.
int inkOnScreen(GtkWidget* top, int x, int y, int width, int height) {
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    // The rectangle is relative to the window; one with no area holds no ink and is not worth
    // asking the server for.
    if (width <= 0 || height <= 0) return 0;
    GdkPixbuf* shown = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox + x, oy + y, width, height);
    if (shown == nullptr) return 0;
    int dark = 0;
    for (int row = 0; row < gdk_pixbuf_get_height(shown); ++row) {
        for (int column = 0; column < gdk_pixbuf_get_width(shown); ++column) {
            const guchar* p = gdk_pixbuf_get_pixels(shown) + row * gdk_pixbuf_get_rowstride(shown) +
                              column * gdk_pixbuf_get_n_channels(shown);
            // Dark means an average below 100 a channel: 90, 100 and 109 add up to 299 and count,
            // three times 100 does not.
            if (p[0] + p[1] + p[2] < 3 * 100) ++dark;
        }
    }
    g_object_unref(shown);
    return dark;
}

// The size the X server has for a window.
std::pair<int, int> serverSize(GtkWidget* top) {
    int width = 0;
    int height = 0;
    // On X11 this asks the server, so it gives the size in force even when GTK has requested
    // another that the window manager has not granted.
    gdk_window_get_geometry(gtk_widget_get_window(top), nullptr, nullptr, &width, &height);
    return {width, height};
}

// openbox on the test's display, which a test may pause as a window manager
// that is slow to answer; it goes on and ends with the object.
class WindowManager {
public:
    WindowManager() {
        // A configuration of its own keeps the account's openbox settings from influencing the
        // test.
        const auto config = folder_ / "rc.xml";
        std::ofstream(config) << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                                 "<desktops><number>1</number></desktops></openbox_config>\n";
        const std::string ready = (folder_ / "ready").string();
        // Openbox runs this command once it has started, so the file's appearance tells the
        // constructor that windows are being managed.
        const std::string startup = "/usr/bin/touch " + ready;
        const char* argv[] = {"/usr/bin/openbox", "--sm-disable",  "--config-file", config.c_str(),
                              "--startup",        startup.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawn reports failure by its return value and may leave the pid undefined. The -1
        // makes the wait below and the destructor skip a process that does not exist.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (pid_ > 0 && !std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        running_ = pid_ > 0 && std::filesystem::exists(ready);
    }
    // The early return matters because kill with -1 would signal every process the user may
    // signal. A stopped process acts on SIGTERM only after SIGCONT, hence the order, and waitpid
    // reaps it before its folder goes.
    ~WindowManager() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool running() const { return running_; }
    // Needs running() to be true. SIGSTOP cannot be caught, so openbox keeps its X connection but
    // handles no request until it is continued.
    void pause() { ::kill(pid_, SIGSTOP); }

private:
    platform::testing::TempFolder folder_;
    pid_t pid_ = -1;
    bool running_ = false;
};

// Under a window manager that stops answering once the sheet is up, as a
// busy one may: the sheet was mapped at the size it keeps once the scan
// has found nothing, so it asks for no other, and the screen shows it
// drawn, the empty state's line with it.
TEST_F(AppPickerDialogTests, TheSheetIsMappedAtItsFinalSizeAndDrawnWhenTheWindowManagerNoLongerAnswers) {
    // The parent is managed from the start, as an app's window is.
    gtk_widget_destroy(parent);
    WindowManager manager;
    ASSERT_TRUE(manager.running()) << "openbox did not start";
    parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(parent), 720, 465);
    gtk_widget_show(parent);
    entries.clear();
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
    GtkWidget* sheet = GTK_WIDGET(dialog->dialog());
    // Mapping needs the manager's help, so the sheet must be up and fully drawn before the manager
    // is paused.
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(sheet) && shownShare(sheet) > 0.99; }))
        << shownShare(sheet) << " mapped as " << serverSize(sheet).first << "x" << serverSize(sheet).second;
    const auto mapped = serverSize(sheet);
    // Paused before the scan is released: a resize requested when the empty list arrives would
    // then stay unanswered and show up in the checks below.
    manager.pause();
    release.set_value();
    ASSERT_TRUE(iterateUntil([&] { return dialog->scanned(); }));
    ASSERT_NE(dialog->emptyState(), nullptr);
    double share = 0;
    EXPECT_TRUE(iterateUntil(
        [&] {
            share = shownShare(sheet);
            return share > 0.99;
        },
        10s))
        << share;
    EXPECT_EQ(serverSize(sheet), mapped);
    int width = 0;
    int height = 0;
    // This is GTK's own idea of the size; equal to the server's, it shows that the two do not
    // disagree about the layout.
    gtk_window_get_size(GTK_WINDOW(sheet), &width, &height);
    EXPECT_EQ(std::make_pair(width, height), mapped);
    // The line is there to be read: laid out inside the sheet, and dark
    // text on its light ground on the screen.
    GtkWidget* line = mappedLabel(gtk_dialog_get_content_area(dialog->dialog()), dialog->emptyState());
    ASSERT_NE(line, nullptr);
    int x = 0;
    int y = 0;
    // Turns the label's corner into the sheet's coordinates, which both the bottom check and
    // inkOnScreen work in.
    ASSERT_TRUE(gtk_widget_translate_coordinates(line, sheet, 0, 0, &x, &y));
    const int lineHeight = gtk_widget_get_allocated_height(line);
    EXPECT_GT(lineHeight, 8);
    EXPECT_LE(y + lineHeight, height) << "the line lies below the sheet's bottom";
    EXPECT_GT(inkOnScreen(sheet, x, y, gtk_widget_get_allocated_width(line), lineHeight), 40);
    gtk_dialog_response(dialog->dialog(), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(iterateUntil([&] { return calls == 1; }));
}

}  // namespace
