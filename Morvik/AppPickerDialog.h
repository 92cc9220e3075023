#pragma once
// The app picker's sheet: a modal GTK dialog on the app's key window with a
// search field, a two-column list (App 170, Location 350; one row at a
// time, a double click adds it), Add (disabled until a listed row is
// selected), Cancel (also Escape), and "Choose app…" / "Choose folder…",
// which close the list and open the system's folder chooser at
// /Applications (under the sandbox root in a development build). A bundle
// is a folder here, so the app chooser takes only a folder whose name ends
// in ".app"; the folder chooser takes any folder. The list does not come
// back after a chooser. Texts in English or Russian.
//
// The scan runs on a worker thread; the list stays empty until it is done,
// and a scan that ends after the sheet leaves everything alone. A finished
// scan that lists nothing says so below the list, as the page's empty
// states do: no app bundle was found (a Linux desktop has none unless the
// user keeps them there), or none matches the search; the chooser buttons
// stay the way to pick one. The sheet has room for that line from the
// start, so it is mapped at its final size.
//
// Thread safety: main thread only (GTK's).
// Failure: none reported; every way out that is no choice yields nothing.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "Morvik/AppPicker.h"

namespace Morvik::AppPicker {

struct Texts {
    const char* message;
    const char* add;
    const char* cancel;
    const char* search;
    const char* appColumn;
    const char* locationColumn;
    const char* chooseApp;
    const char* chooseFolder;
    // The empty states: no bundle found at all, or none that the search
    // matches.
    const char* noApps;
    const char* noMatch;
};

const Texts& texts(bool russian);

class Dialog : public std::enable_shared_from_this<Dialog> {
public:
    using Done = std::function<void(std::optional<std::string>)>;
    using Scan = std::function<std::vector<Entry>()>;

    // Shows the sheet on parent at once and calls done once, on the main
    // thread, with the chosen path or nothing.
    static std::shared_ptr<Dialog> present(GtkWindow* parent, bool russian, Scan scan, Done done);

    ~Dialog();

    // For tests: the widgets and the rows shown; null once the sheet ended.
    GtkDialog* dialog() const { return dialog_; }
    GtkEntry* search() const { return search_; }
    GtkTreeView* table() const { return table_; }
    GtkWidget* addButton() const { return add_; }
    GtkWidget* chooserButton(bool folder) const { return folder ? chooseFolder_ : chooseApp_; }
    GtkNativeDialog* chooser() const { return chooser_; }
    const std::vector<Entry>& visible() const { return visible_; }
    // The empty state's text, or null while it is hidden.
    const char* emptyState() const;
    bool scanned() const { return scanned_; }

private:
    Dialog() = default;
    void build(GtkWindow* parent, bool russian);
    void applyFilter();
    void updateAdd();
    std::optional<int> selectedRow() const;
    void finish(int response);
    void openChooser();
    void complete(std::optional<std::string> path);

    static void onResponse(GtkDialog*, int response, gpointer self);
    static void onChooserResponse(GtkNativeDialog*, int response, gpointer self);

    GtkWindow* parent_ = nullptr;
    GtkDialog* dialog_ = nullptr;
    GtkEntry* search_ = nullptr;
    GtkTreeView* table_ = nullptr;
    GtkListStore* store_ = nullptr;
    GtkWidget* add_ = nullptr;
    GtkWidget* chooseApp_ = nullptr;
    GtkWidget* chooseFolder_ = nullptr;
    GtkWidget* emptyStates_ = nullptr;  // the empty state's texts, one shown at a time
    GtkWidget* blank_ = nullptr;        // the blank line shown while there is nothing to say
    const Texts* texts_ = nullptr;
    GtkNativeDialog* chooser_ = nullptr;
    bool russian_ = false;
    bool browseFolder_ = false;
    bool ended_ = false;
    bool scanned_ = false;
    std::vector<Entry> entries_;
    std::vector<Entry> visible_;
    Done done_;
    std::shared_ptr<Dialog> self_;  // kept alive until done has been called
};

// The picker as AppRestart's pick: the sheet on parent, awaited on the main
// queue.
asio::awaitable<std::optional<std::string>> pick(GtkWindow* parent, bool russian, Dialog::Scan scan);

// The app's key window: its active, visible toplevel; nothing without one.
GtkWindow* keyWindow();

}  // namespace Morvik::AppPicker
