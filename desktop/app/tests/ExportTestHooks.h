#pragma once
// Test-build hooks for the diagnostics export: "test-file-chooser" (answer,
// path) finds the save panel the app shows (GTK's own file chooser dialog,
// which GtkFileChooserNative uses where no portal runs), writes what it
// shows as a "fileChooser" line to the hooks log (title, suggested name,
// filters, the window it is modal for), and answers it: "accept" saves to
// PATH through the panel's own accept button, anything else cancels.
// Written {"found": false} when no panel is showing yet.
#include <gtk/gtk.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/app/Shell.h"

namespace wrenfield::testing {

using HookLog = void (*)(const nlohmann::json& line);

inline GtkFileChooserDialog* showing_file_chooser() {
    GtkFileChooserDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item != nullptr; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget))
            found = GTK_FILE_CHOOSER_DIALOG(widget);
    }
    g_list_free(all);
    return found;
}

inline void answer_file_chooser(HookLog hook_log, const std::string& answer, const std::string& path) {
    GtkFileChooserDialog* dialog = showing_file_chooser();
    if (dialog == nullptr) {
        hook_log({{"event", "fileChooser"}, {"found", false}});
        return;
    }
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    nlohmann::json filters = nlohmann::json::array();
    GSList* list = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = list; item != nullptr; item = item->next)
        filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
    g_slist_free(list);
    std::string parent;
    GtkWindow* transient = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    for (auto* window : Shell::shared().windows())
        if (window->window == transient) parent = window->label;
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    if (folder == nullptr) {
        // The panel is still loading its folder: asked again later.
        hook_log({{"event", "fileChooser"}, {"found", false}, {"loading", true}});
        return;
    }
    const std::string start = folder;
    g_free(folder);
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
    hook_log({{"event", "fileChooser"},
              {"found", true},
              {"title", title != nullptr ? title : ""},
              {"name", name != nullptr ? name : ""},
              {"folder", start},
              {"filters", filters},
              {"save", gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE},
              {"confirmsOverwrite", gtk_file_chooser_get_do_overwrite_confirmation(chooser) != 0},
              {"modal", gtk_window_get_modal(GTK_WINDOW(dialog)) != 0},
              {"parent", parent}});
    g_free(name);
    if (answer != "accept") {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return;
    }
    const std::filesystem::path target(path);
    gtk_file_chooser_set_current_folder(chooser, target.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, target.filename().c_str());
    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    if (accept != nullptr) {
        gtk_button_clicked(GTK_BUTTON(accept));
    } else {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    }
}

inline void install_export_test_hooks(GApplication* application, HookLog hook_log) {
    GSimpleAction* action = g_simple_action_new("test-file-chooser", G_VARIANT_TYPE("(ss)"));
    g_signal_connect(action, "activate", G_CALLBACK((+[](GSimpleAction*, GVariant* parameter, gpointer log) {
                         const char* answer = nullptr;
                         const char* path = nullptr;
                         g_variant_get(parameter, "(&s&s)", &answer, &path);
                         answer_file_chooser(reinterpret_cast<HookLog>(log), answer, path);
                     })),
                     reinterpret_cast<gpointer>(hook_log));
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);
}

}  // namespace wrenfield::testing
