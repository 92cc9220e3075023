#pragma once
// The app's own question before it asks logind to restart the computer,
// where no session manager shows the desktop's end-session dialog: a modal
// GTK dialog on the app's key window, "Restart" or "Cancel" (also Escape
// and closing it). When programs hold a blocking lock on shutdown, the
// dialog names them (isolated, so a name's direction marks stay inside it)
// and only says that the computer cannot restart now; its one button is no.
// Texts in English or Russian.
//
// Thread safety: present() on the main thread (GTK's); ask() from any other
// thread, which it blocks until the user answers (no time limit: the
// question waits for the user, as the session's own dialog does).
// Failure: every way out that is not "Restart" is no; so is a question that
// the main queue drops unasked.
#include <gtk/gtk.h>

#include <functional>
#include <vector>

#include "platform/SystemReboot.h"

namespace Morvik::RestartConfirmation {

struct Texts {
    const char* question;
    const char* detail;
    const char* restart;
    const char* cancel;
    const char* held;
    const char* heldDetail;
    const char* close;
};

const Texts& texts(bool russian);

// Shows the dialog on parent (none: on its own) and calls done once, on the
// main thread, with the answer. The dialog, for tests; it is destroyed
// once answered.
GtkDialog* present(GtkWindow* parent, bool russian, const std::vector<platform::RebootBlocker>& blockers,
                   std::function<void(bool)> done);

// The question on the app's key window through the main queue, waited for.
bool ask(bool russian, const std::vector<platform::RebootBlocker>& blockers);

}  // namespace Morvik::RestartConfirmation
