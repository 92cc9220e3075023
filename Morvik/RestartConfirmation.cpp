/*
 * Asks the user whether to restart the computer or, when blockers are given, only tells them that
 * the restart is held. ask() queues present() on the main queue and sleeps on a future; present()
 * builds the dialog and returns at once, and its response handler later turns the chosen button
 * into the bool that fulfils the promise behind that future. A dialog or queued job that goes away
 * unanswered destroys the promise instead, which ask() reads as no.
 */
#include "Morvik/RestartConfirmation.h"

#include <future>
#include <memory>
#include <string>

#include "Morvik/AppPickerDialog.h"
#include "platform/MainQueue.h"

namespace Morvik::RestartConfirmation {
namespace {

// Filled by position in the order of Texts: question, detail, restart, cancel, held, heldDetail,
// close. Swapping restart and cancel would still compile and mislabel the buttons.
constexpr Texts english{
    "Restart the computer now?",      "Open apps will be closed. Save your work first.", "Restart", "Cancel",
    "The computer can’t restart now", "These programs are holding the restart:",         "OK"};
constexpr Texts russian{"Перезагрузить компьютер сейчас?",
                        "Открытые приложения будут закрыты. Сначала сохраните свою работу.",
                        "Перезагрузить",
                        "Отмена",
                        "Сейчас компьютер нельзя перезагрузить",
                        "Перезагрузку удерживают эти программы:",
                        "OK"};

// Outside text between first-strong isolates: its direction marks end with
// it.
std::string isolated(const std::string& text) { return "\u2068" + text + "\u2069"; }

}  // namespace

const Texts& texts(bool inRussian) { return inRussian ? russian : english; }

GtkDialog* present(GtkWindow* parent, bool inRussian, const std::vector<platform::RebootBlocker>& blockers,
                   std::function<void(bool)> done) {
    const Texts& t = texts(inRussian);
    const bool held = !blockers.empty();
    GtkWidget* widget = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        held ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", held ? t.held : t.question);
    auto* dialog = GTK_DIALOG(widget);
    if (held) {
        // With one blocker "Backup" whose reason is "copying files", the heading is followed by a
        // new line reading "Backup: copying files"; an empty reason leaves out the colon too.
        std::string detail = t.heldDetail;
        for (const auto& blocker : blockers) {
            detail += "\n" + isolated(blocker.who);
            if (!blocker.why.empty()) detail += ": " + isolated(blocker.why);
        }
        // Plain text: the names are not markup.
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", detail.c_str());
        gtk_dialog_add_button(dialog, t.close, GTK_RESPONSE_CLOSE);
        gtk_dialog_set_default_response(dialog, GTK_RESPONSE_CLOSE);
    } else {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", t.detail);
        gtk_dialog_add_button(dialog, t.cancel, GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(dialog, t.restart, GTK_RESPONSE_ACCEPT);
        // Enter does not restart: the safe answer is the default.
        gtk_dialog_set_default_response(dialog, GTK_RESPONSE_CANCEL);
    }
    gtk_window_set_title(GTK_WINDOW(widget), held ? t.held : t.question);
    // A held restart is only told: no answer lets it go ahead.
    if (held)
        done = [told = std::move(done)](bool) {
            if (told) told(false);
        };
    // The signal connection owns this heap copy: the closure's destroy notify deletes it once the
    // handler is gone, also when the dialog is destroyed with its parent before any response.
    auto* answer = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        widget, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
            auto* call = static_cast<std::function<void(bool)>*>(data);
            const bool yes = response == GTK_RESPONSE_ACCEPT;
            // Emptied before the destroy, so a further response from the same dialog calls
            // nothing; the local copy keeps the callback usable after the dialog is gone.
            auto once = std::move(*call);
            *call = nullptr;
            gtk_widget_destroy(GTK_WIDGET(self));
            if (once) once(yes);
        }),
        answer, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(widget);
    gtk_window_present(GTK_WINDOW(widget));
    return dialog;
}

bool ask(bool inRussian, const std::vector<platform::RebootBlocker>& blockers) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    platform::MainQueue::main().execute([answer, inRussian, blockers] {
        present(AppPicker::keyWindow(), inRussian, blockers, [answer](bool yes) { answer->set_value(yes); });
    });
    try {
        return future.get();
    } catch (const std::future_error&) {
        // The work was dropped with the loop: nobody was asked.
        return false;
    }
}

}  // namespace Morvik::RestartConfirmation
