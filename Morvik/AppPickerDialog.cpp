/*
 * Shows the modal picker, fills it from a background scan and hands back one chosen path or
 * nothing. present builds the widgets and starts the scan; its result and each keystroke in the
 * search field both go through applyFilter, which rebuilds the rows. A response goes to finish,
 * which either completes or opens the native folder chooser, and the parent's destruction
 * completes too. ended_ marks the point after which the widget pointers are null, so code that
 * touches widgets checks it first. pick wraps the callback form as a coroutine.
 */
#include "Morvik/AppPickerDialog.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>

#include "platform/SystemRoot.h"

namespace Morvik::AppPicker {
namespace {

// GTK's predefined response ids are negative, so a positive one cannot collide with them.
constexpr int browseResponse = 1002;
constexpr int nameWidth = 170;
constexpr int pathWidth = 350;

constexpr Texts english{"Choose an app",
                        "Add",
                        "Cancel",
                        "Search by name or path",
                        "App",
                        "Location",
                        "Choose app…",
                        "Choose folder…",
                        "No apps found in Applications. Choose an app or a folder instead.",
                        "No app matches the search."};
constexpr Texts russian{"Выберите приложение",
                        "Добавить",
                        "Отмена",
                        "Поиск по названию или пути",
                        "Приложение",
                        "Расположение",
                        "Выбрать приложение…",
                        "Выбрать папку…",
                        "В папке «Программы» приложений нет. Выберите приложение или папку.",
                        "Ни одно приложение не подходит под поиск."};

// Carries the scan to the worker and its result back. The worker uses scan and result only; dialog
// is locked on the main thread, and being weak it lets the picker go away while a scan still runs.
struct ScanJob {
    Dialog::Scan scan;
    std::weak_ptr<Dialog> dialog;
    std::vector<Entry> result;
};

}  // namespace

const Texts& texts(bool inRussian) { return inRussian ? russian : english; }

// Call on the GTK thread. The returned pointer may be dropped, as pick does.
std::shared_ptr<Dialog> Dialog::present(GtkWindow* parent, bool inRussian, Scan scan, Done done) {
    std::shared_ptr<Dialog> dialog(new Dialog());
    dialog->done_ = std::move(done);
    // This self-reference keeps the object alive while it waits for the user; complete releases
    // it.
    dialog->self_ = dialog;
    dialog->build(parent, inRussian);

    // The scan runs on GLib's worker pool; its result comes back on this
    // thread's main context.
    auto* job = new ScanJob{std::move(scan), dialog, {}};
    GTask* task = g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            auto* job = static_cast<ScanJob*>(g_task_get_task_data(G_TASK(result)));
            // Both checks are needed: the object can outlive its widgets, for instance while the
            // native chooser is open, and then only ended_ tells that there is nothing to fill.
            if (auto alive = job->dialog.lock(); alive && !alive->ended_) {
                alive->entries_ = std::move(job->result);
                alive->scanned_ = true;
                alive->applyFilter();
            }
        },
        nullptr);
    // The task owns the job, so it is still valid in the completion callback above and is deleted
    // with the task.
    g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<ScanJob*>(data); });
    g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<ScanJob*>(data);
        if (job->scan) job->result = job->scan();
        g_task_return_boolean(task, TRUE);
    });
    // g_task_run_in_thread holds its own reference until the callback has run, so this one can go
    // at once.
    g_object_unref(task);
    gtk_widget_show_all(GTK_WIDGET(dialog->dialog_));
    gtk_widget_grab_focus(GTK_WIDGET(dialog->search_));
    return dialog;
}

Dialog::~Dialog() {
    if (dialog_ != nullptr) {
        // Disconnected before destroying, or the "destroy" handler would call complete on an
        // object already in its destructor.
        g_signal_handlers_disconnect_by_data(dialog_, this);
        gtk_widget_destroy(GTK_WIDGET(dialog_));
    }
    // A native chooser is not a widget in the sheet, so its reference is owned here. The list
    // store's creation reference is dropped likewise; the tree view holds its own.
    if (chooser_ != nullptr) g_object_unref(chooser_);
    if (store_ != nullptr) g_object_unref(store_);
}

void Dialog::build(GtkWindow* parent, bool inRussian) {
    parent_ = parent;
    russian_ = inRussian;
    const Texts& t = texts(inRussian);
    dialog_ = GTK_DIALOG(gtk_dialog_new());
    gtk_window_set_title(GTK_WINDOW(dialog_), t.message);
    gtk_window_set_modal(GTK_WINDOW(dialog_), TRUE);
    if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(dialog_), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog_), TRUE);
    add_ = gtk_dialog_add_button(dialog_, t.add, GTK_RESPONSE_ACCEPT);
    gtk_dialog_add_button(dialog_, t.cancel, GTK_RESPONSE_CANCEL);
    // Nothing is selected yet; updateAdd turns the button on once a row is.
    gtk_widget_set_sensitive(add_, FALSE);

    GtkWidget* content = gtk_dialog_get_content_area(dialog_);
    gtk_box_set_spacing(GTK_BOX(content), 8);
    GtkWidget* message = gtk_label_new(t.message);
    gtk_widget_set_halign(message, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(content), message, FALSE, FALSE, 0);

    search_ = GTK_ENTRY(gtk_search_entry_new());
    gtk_entry_set_placeholder_text(search_, t.search);
    atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(search_)), t.search);
    // 170 + 350 + 20 gives 540 pixels, the same width as the list's scroller below.
    gtk_widget_set_size_request(GTK_WIDGET(search_), nameWidth + pathWidth + 20, -1);
    gtk_box_pack_start(GTK_BOX(content), GTK_WIDGET(search_), FALSE, FALSE, 0);
    // The search field takes Escape first; there it is Cancel's key too.
    g_signal_connect(search_, "stop-search", G_CALLBACK(+[](GtkSearchEntry*, gpointer self) {
                         gtk_dialog_response(static_cast<Dialog*>(self)->dialog_, GTK_RESPONSE_CANCEL);
                     }),
                     this);
    g_signal_connect(search_, "changed",
                     G_CALLBACK(+[](GtkEditable*, gpointer self) { static_cast<Dialog*>(self)->applyFilter(); }), this);

    store_ = gtk_list_store_new(2, G_TYPE_STRING, G_TYPE_STRING);
    table_ = GTK_TREE_VIEW(gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_)));
    // The loop index is also the store column: 0 holds the name, 1 the path. applyFilter writes
    // them in that order.
    for (int column = 0; column < 2; ++column) {
        GtkTreeViewColumn* c = gtk_tree_view_column_new_with_attributes(
            column == 0 ? t.appColumn : t.locationColumn, gtk_cell_renderer_text_new(), "text", column, nullptr);
        // Fixed sizing keeps the columns from changing width as the rows are replaced during a
        // search.
        gtk_tree_view_column_set_sizing(c, GTK_TREE_VIEW_COLUMN_FIXED);
        gtk_tree_view_column_set_fixed_width(c, column == 0 ? nameWidth : pathWidth);
        gtk_tree_view_column_set_resizable(c, column == 1);
        gtk_tree_view_column_set_expand(c, column == 1);
        gtk_tree_view_append_column(table_, c);
    }
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(table_), GTK_SELECTION_SINGLE);
    g_signal_connect(gtk_tree_view_get_selection(table_), "changed",
                     G_CALLBACK(+[](GtkTreeSelection*, gpointer self) { static_cast<Dialog*>(self)->updateAdd(); }),
                     this);
    g_signal_connect(table_, "row-activated",
                     G_CALLBACK(+[](GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*, gpointer self) {
                         auto* dialog = static_cast<Dialog*>(self);
                         const int row = gtk_tree_path_get_indices(path)[0];
                         // The response carries no row number; finish reads the row back from the
                         // selection.
                         if (row >= 0 && static_cast<std::size_t>(row) < dialog->visible_.size())
                             gtk_dialog_response(dialog->dialog_, GTK_RESPONSE_ACCEPT);
                     }),
                     this);
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    gtk_widget_set_size_request(scroller, nameWidth + pathWidth + 20, 195);
    gtk_container_add(GTK_CONTAINER(scroller), GTK_WIDGET(table_));
    gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 0);

    // The empty state's line has its room from the start: the sheet is
    // mapped at its final size and never asks the window manager for
    // another while the scan runs (GTK draws a toplevel again only once the
    // manager has answered such a request, and one that is slow to answer,
    // or never does, would leave the sheet undrawn). The stack is as tall as
    // its tallest text, and shows a blank line until the scan says more.
    texts_ = &t;
    emptyStates_ = gtk_stack_new();
    gtk_stack_set_homogeneous(GTK_STACK(emptyStates_), TRUE);
    gtk_stack_set_transition_type(GTK_STACK(emptyStates_), GTK_STACK_TRANSITION_TYPE_NONE);
    // applyFilter finds these labels again by comparing their text with texts_, so both must come
    // from the same set.
    for (const char* text : {"", t.noApps, t.noMatch}) {
        GtkWidget* label = gtk_label_new(text);
        gtk_widget_set_halign(label, GTK_ALIGN_START);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_container_add(GTK_CONTAINER(emptyStates_), label);
        if (*text == '\0') blank_ = label;
    }
    gtk_stack_set_visible_child(GTK_STACK(emptyStates_), blank_);
    gtk_box_pack_start(GTK_BOX(content), emptyStates_, FALSE, FALSE, 0);

    GtkWidget* choosers = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    chooseApp_ = gtk_button_new_with_label(t.chooseApp);
    chooseFolder_ = gtk_button_new_with_label(t.chooseFolder);
    for (GtkWidget* button : {chooseApp_, chooseFolder_}) {
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer self) {
                             auto* dialog = static_cast<Dialog*>(self);
                             // Recorded before the response is sent, because finish destroys the
                             // buttons and openChooser reads the flag afterwards.
                             dialog->browseFolder_ = GTK_WIDGET(button) == dialog->chooseFolder_;
                             gtk_dialog_response(dialog->dialog_, browseResponse);
                         }),
                         this);
        gtk_box_pack_start(GTK_BOX(choosers), button, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(content), choosers, FALSE, FALSE, 0);
    // Closing the window also arrives here, as a response other than accept or browse, and so ends
    // with no path.
    g_signal_connect(dialog_, "response", G_CALLBACK(onResponse), this);
    // The sheet goes with its parent (a settings window closed under it):
    // that ends the pick with nothing, and a scan that ends later leaves the
    // widgets, gone by then, alone.
    g_signal_connect(dialog_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* dialog = static_cast<Dialog*>(self);
                         if (dialog->ended_) return;
                         dialog->ended_ = true;
                         // GTK is already destroying the widgets; clearing the pointers stops the
                         // destructor from destroying the dialog a second time.
                         dialog->dialog_ = nullptr;
                         dialog->search_ = nullptr;
                         dialog->table_ = nullptr;
                         dialog->add_ = dialog->chooseApp_ = dialog->chooseFolder_ = nullptr;
                         dialog->emptyStates_ = dialog->blank_ = nullptr;
                         // Must stay last, since it may delete the object.
                         dialog->complete(std::nullopt);
                     }),
                     this);
}

// Keeps the store's rows in step with visible_: row n shows visible_[n], and selectedRow relies on
// that. Runs when the scan ends and on each edit of the query, also before the scan is done, when
// entries_ is still empty.
void Dialog::applyFilter() {
    if (ended_) return;
    visible_ = filter(entries_, gtk_entry_get_text(search_));
    GtkTreeSelection* selection = gtk_tree_view_get_selection(table_);
    // At this point visible_ is new and the store still has the old rows. Dropping the selection
    // first keeps an old row from being read as an index into the new list; a selection therefore
    // does not survive an edit of the query.
    gtk_tree_selection_unselect_all(selection);
    gtk_list_store_clear(store_);
    for (const auto& entry : visible_) {
        GtkTreeIter iter;
        // The first -1 appends the row; the last one ends the column and value pairs.
        gtk_list_store_insert_with_values(store_, &iter, -1, 0, entry.name.c_str(), 1, entry.path.c_str(), -1);
    }
    // A single remaining entry is selected at once, so typing until one app is left enables Add
    // without a click.
    if (visible_.size() == 1) {
        GtkTreePath* first = gtk_tree_path_new_first();
        gtk_tree_selection_select_path(selection, first);
        gtk_tree_path_free(first);
    }
    GtkWidget* shown = blank_;
    // Until the scan has ended, an empty list shows the blank line rather than a claim that there
    // are no apps. Afterwards, zero entries gives noApps, while 12 entries with none matching the
    // query gives noMatch.
    if (scanned_ && visible_.empty()) {
        const char* text = entries_.empty() ? texts_->noApps : texts_->noMatch;
        GList* labels = gtk_container_get_children(GTK_CONTAINER(emptyStates_));
        for (GList* item = labels; item != nullptr; item = item->next) {
            if (g_strcmp0(gtk_label_get_text(GTK_LABEL(item->data)), text) == 0) shown = GTK_WIDGET(item->data);
        }
        // Frees the list alone; the labels belong to the stack.
        g_list_free(labels);
    }
    gtk_stack_set_visible_child(GTK_STACK(emptyStates_), shown);
    // Called directly so that the button is right even if refilling the rows emitted no "changed"
    // signal.
    updateAdd();
}

// Null means no message is showing, whether the scan is running, rows are visible or the dialog
// has ended. The returned text belongs to the label, so copy it if it must outlive the dialog.
const char* Dialog::emptyState() const {
    if (ended_ || emptyStates_ == nullptr) return nullptr;
    GtkWidget* shown = gtk_stack_get_visible_child(GTK_STACK(emptyStates_));
    if (shown == nullptr || shown == blank_) return nullptr;
    return gtk_label_get_text(GTK_LABEL(shown));
}

// Gives an index that is valid in visible_, or nothing. It uses table_ unchecked, so callers must
// come before the widgets are cleared.
std::optional<int> Dialog::selectedRow() const {
    GtkTreeModel* model = nullptr;
    GList* rows = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(table_), &model);
    std::optional<int> row;
    if (rows != nullptr) {
        const int index = gtk_tree_path_get_indices(static_cast<GtkTreePath*>(rows->data))[0];
        if (index >= 0 && static_cast<std::size_t>(index) < visible_.size()) row = index;
    }
    g_list_free_full(rows, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    return row;
}

// The selection can still change while the widgets are torn down, when add_ is already null; the
// check covers that.
void Dialog::updateAdd() {
    if (ended_) return;
    gtk_widget_set_sensitive(add_, selectedRow().has_value());
}

void Dialog::onResponse(GtkDialog*, int response, gpointer self) { static_cast<Dialog*>(self)->finish(response); }

// Ends the sheet once; a second response returns at the first check. The chosen path is copied out
// before the widgets go, because the selection goes with them.
void Dialog::finish(int response) {
    if (ended_) return;
    ended_ = true;
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (auto row = selectedRow()) path = visible_[static_cast<std::size_t>(*row)].path;
    }
    GtkWidget* widget = GTK_WIDGET(dialog_);
    dialog_ = nullptr;
    search_ = nullptr;
    table_ = nullptr;
    add_ = chooseApp_ = chooseFolder_ = nullptr;
    emptyStates_ = blank_ = nullptr;
    // Removes the handlers on the dialog itself, so destroying it does not report an empty pick.
    // Those on the search field and the selection stay connected and are stopped by ended_.
    g_signal_handlers_disconnect_by_data(widget, this);
    gtk_widget_destroy(widget);
    // Browsing does not complete yet: done_ and self_ stay set, so the object lives on until the
    // chooser answers.
    if (response == browseResponse) {
        openChooser();
        return;
    }
    complete(std::move(path));
}

void Dialog::openChooser() {
    const Texts& t = texts(russian_);
    // Bundles are folders, so both buttons open a folder chooser; they differ in title and in the
    // check made on the answer.
    chooser_ = GTK_NATIVE_DIALOG(gtk_file_chooser_native_new(browseFolder_ ? t.chooseFolder : t.chooseApp, parent_,
                                                             GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
    gtk_native_dialog_set_modal(chooser_, TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser_), FALSE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser_), FALSE);
    const auto start = platform::systemPath("/Applications");
    std::error_code error;
    // The error_code form does not throw; if the folder is missing, the chooser keeps its own
    // starting place.
    if (std::filesystem::is_directory(start, error))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser_), start.c_str());
    g_signal_connect(chooser_, "response", G_CALLBACK(onChooserResponse), this);
    gtk_native_dialog_show(chooser_);
}

void Dialog::onChooserResponse(GtkNativeDialog* chooser, int response, gpointer self) {
    auto* dialog = static_cast<Dialog*>(self);
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            const std::string text = chosen;
            g_free(chosen);
            std::string extension = std::filesystem::path(text).extension().string();
            for (auto& c : extension) c = static_cast<char>(g_ascii_tolower(c));
            // When an app was asked for, "/Applications/Notes.APP" passes and
            // "/Applications/Utilities" leaves path empty, the same result as cancelling. Any
            // folder passes when a folder was asked for.
            if (dialog->browseFolder_ || extension == ".app") path = text;
        }
    }
    // Disconnected before hiding so that no further response can reach the dialog, which complete
    // may delete. The chooser itself is released in the destructor.
    g_signal_handlers_disconnect_by_data(chooser, self);
    gtk_native_dialog_hide(chooser);
    dialog->complete(std::move(path));
}

// Reports the result and lets the object go. Callers must not touch the dialog afterwards, as it
// may be deleted on return.
void Dialog::complete(std::optional<std::string> path) {
    Done done = std::move(done_);
    // A moved-from std::function has an unspecified state; clearing it makes a repeated call do
    // nothing.
    done_ = nullptr;
    // The last reference may be this one: keep the object until the call ends.
    auto keep = std::move(self_);
    if (done) done(std::move(path));
}

// Suspends the caller until the user has finished and gives no value when nothing was picked. The
// dialog is created on the thread that runs the coroutine, so that must be the GTK thread.
asio::awaitable<std::optional<std::string>> pick(GtkWindow* parent, bool inRussian, Dialog::Scan scan) {
    auto initiation = [parent, inRussian, scan = std::move(scan)](auto handler) mutable {
        // std::function needs a copyable target and the coroutine's handler can only be moved, so
        // it is held through a shared pointer.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto executor = asio::get_associated_executor(*shared);
        Dialog::present(parent, inRussian, std::move(scan), [shared, executor](std::optional<std::string> path) {
            // Posting resumes the coroutine on its own executor instead of inside the GTK signal
            // handler, where complete is still on the stack. The handler is consumed by the call,
            // which fits a callback that runs once.
            asio::post(executor, [shared, path = std::move(path)]() mutable { std::move (*shared)(std::move(path)); });
        });
    };
    // Named first: g++ 12 may destroy a temporary inside a co_await twice.
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
        std::move(initiation), asio::use_awaitable);
    co_return co_await std::move(waiting);
}

// Returns the first visible toplevel that is active, or null when none is, as when another program
// has the focus. The pointer is borrowed: no reference is taken.
GtkWindow* keyWindow() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_window_is_active(window) && gtk_widget_get_visible(GTK_WIDGET(window))) found = window;
    }
    g_list_free(toplevels);
    return found;
}

}  // namespace Morvik::AppPicker
