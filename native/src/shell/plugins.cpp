/*
 * Builds the opener and dialog plug-ins on GIO and GTK as tables of named operations, each taking
 * JSON arguments and a reply callback. Bad arguments to the opener are rejected at once; otherwise
 * an operation starts asynchronous work and returns, and the reply is made later from a GIO or GTK
 * callback. Those C callbacks carry just one pointer, so the reply is moved to the heap for the
 * wait and freed by whichever side finishes with it. The dialog operations keep a reference to the
 * shell, which must outlive them.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <utility>

#include "gobject_ptr.h"
#include "velmora/app/config.h"
#include "velmora/shell/shell.h"

namespace velmora::shell {

namespace {

// A missing argument, one of another type and arguments that are no object all give an empty
// string, so callers treat empty as not given.
std::string string_arg(const nlohmann::json& args, const char* name) {
    if (args.is_object() && args.contains(name) && args[name].is_string()) {
        return args[name].get<std::string>();
    }
    return {};
}

// True only for a JSON true: the number 1 or the text "true" counts as false.
bool bool_arg(const nlohmann::json& args, const char* name) {
    return args.is_object() && args.contains(name) && args[name].is_boolean() && args[name].get<bool>();
}

// Keeps a reply callback alive for as long as a GTK signal handler may call it.
ReplyCallback* hold(ReplyCallback reply) {
    return new ReplyCallback(std::move(reply));
}
// Has the signature of GClosureNotify, so GLib calls it when the signal connection's closure goes
// away; the handlers themselves must not delete the callback.
void release(gpointer data, GClosure*) {
    delete static_cast<ReplyCallback*>(data);
}

// No signal closure is involved here, so the completion callback owns the held reply itself: the
// unique_ptr frees it on both the failure and the success path.
void launch_uri(const std::string& uri, ReplyCallback reply) {
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ReplyCallback> answer(static_cast<ReplyCallback*>(data));
            GError* raw_error = nullptr;
            if (g_app_info_launch_default_for_uri_finish(result, &raw_error) == FALSE) {
                // The finish call hands over the error it sets, so it is wrapped here to be freed
                // after the message is read.
                const GErrorPtr error(raw_error);
                (*answer)(rejected(error ? error->message : "cannot open the address"));
                return;
            }
            (*answer)(resolved(nullptr));
        },
        hold(std::move(reply)));
}

}  // namespace

Plugin make_opener_plugin() {
    Plugin plugin{"opener", {}, {}};
    plugin.operations["open_url"] = [](const nlohmann::json& args, ReplyCallback reply) {
        const std::string url = string_arg(args, "url");
        if (!is_openable_url(url)) {
            reply(rejected("Not allowed to open url " + url));
            return;
        }
        launch_uri(url, std::move(reply));
    };
    plugin.operations["reveal_item_in_dir"] = [](const nlohmann::json& args, ReplyCallback reply) {
        const std::string path = string_arg(args, "path");
        std::error_code ec;
        // With the error code overload a failing lookup does not throw; it gives false and is
        // answered as a path not found.
        if (path.empty() || !std::filesystem::exists(path, ec)) {
            reply(rejected("path not found: " + path));
            return;
        }
        // The parent is taken from the text of the path: "/games/a/b.txt" opens "/games/a", while
        // "/games/a/" with its trailing slash opens "/games/a" itself.
        const GObjectPtr<GFile> folder(
            g_file_new_for_path(std::filesystem::path(path).parent_path().c_str()));
        const GCharPtr uri(g_file_get_uri(folder.get()));
        launch_uri(uri.get(), std::move(reply));
    };
    return plugin;
}

Plugin make_dialog_plugin(Shell& shell) {
    Plugin plugin{"dialog", {}, {}};

    // A message box: OK only (alert), or OK / Cancel (confirm) when `buttons` is "OkCancel". Answers true for
    // OK.
    plugin.operations["message"] = [&shell](const nlohmann::json& args, ReplyCallback reply) {
        const bool ask = string_arg(args, "buttons") == "OkCancel";
        const std::string title = string_arg(args, "title");
        // The message goes in as an argument to "%s", so a percent sign in it is shown as it is
        // and not read as a format.
        GtkWidget* box = gtk_message_dialog_new(shell.main_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                                ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                                string_arg(args, "message").c_str());
        gtk_window_set_title(GTK_WINDOW(box),
                             title.empty() ? std::string(config::kProductName).c_str() : title.c_str());
        gtk_window_set_modal(GTK_WINDOW(box), TRUE);
        // Only the OK button gives true; Cancel, Escape and closing the box all give false, for an
        // alert as well.
        g_signal_connect_data(box, "response",
                              G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                                  (*static_cast<ReplyCallback*>(data))(resolved(response == GTK_RESPONSE_OK));
                                  *static_cast<ReplyCallback*>(data) = [](const CommandReply&) {};
                                  // By now the held reply has been swapped for one that does
                                  // nothing, so a further response cannot answer twice. Destroying
                                  // the box drops the handler, which lets release free the
                                  // callback.
                                  gtk_widget_destroy(GTK_WIDGET(dialog));
                              }),
                              hold(std::move(reply)), release, GConnectFlags{});
        gtk_widget_show(box);
    };

    // The file chooser: a folder when `directory` is true; one path or, with `multiple`, a list; null on
    // cancel.
    const auto choose = [&shell](GtkFileChooserAction action) {
        // The action is copied into the returned operation, since choose and its parameter are
        // gone by the time the page calls it.
        return [&shell, action](const nlohmann::json& args, ReplyCallback reply) {
            const bool directory = bool_arg(args, "directory");
            // A save yields a single name, so `multiple` is ignored for it, as `directory` is
            // below.
            const bool multiple = bool_arg(args, "multiple") && action != GTK_FILE_CHOOSER_ACTION_SAVE;
            const GtkFileChooserAction chosen_action = directory && action == GTK_FILE_CHOOSER_ACTION_OPEN
                                                           ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : action;
            // The native chooser is not a widget that its parent window owns: the reference made
            // here is ours and is dropped in the response handler. The null labels give GTK's
            // default button texts.
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
                string_arg(args, "title").c_str(), shell.main_window(), chosen_action, nullptr, nullptr);
            GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
            gtk_file_chooser_set_select_multiple(as_chooser, multiple ? TRUE : FALSE);
            if (const std::string start = string_arg(args, "defaultPath"); !start.empty()) {
                std::error_code ec;
                // An existing folder is where the chooser starts, whatever the action. Otherwise a
                // save of "/games/a/log.txt" starts in "/games/a" with "log.txt" filled in, and a
                // bare "log.txt" sets the name alone.
                if (std::filesystem::is_directory(start, ec)) {
                    gtk_file_chooser_set_current_folder(as_chooser, start.c_str());
                } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
                    const std::filesystem::path start_path(start);
                    if (start_path.has_parent_path()) {
                        gtk_file_chooser_set_current_folder(as_chooser, start_path.parent_path().c_str());
                    }
                    gtk_file_chooser_set_current_name(as_chooser, start_path.filename().c_str());
                } else {
                    gtk_file_chooser_set_filename(as_chooser, start.c_str());
                }
            }
            gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
            g_signal_connect_data(
                chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                    // Stays null for any response but accept, which is how the page learns of a
                    // cancel.
                    nlohmann::json picked = nullptr;
                    if (response == GTK_RESPONSE_ACCEPT) {
                        GtkFileChooser* files = GTK_FILE_CHOOSER(dialog);
                        // The handler captures nothing, so it reads the mode back from the
                        // chooser. With `multiple` the answer is a list even when one file was
                        // picked.
                        if (gtk_file_chooser_get_select_multiple(files)) {
                            picked = nlohmann::json::array();
                            GSList* names = gtk_file_chooser_get_filenames(files);
                            for (GSList* item = names; item != nullptr; item = item->next) {
                                picked.push_back(static_cast<const char*>(item->data));
                            }
                            // Both the list and its strings belong to the caller; the JSON array
                            // has copied the texts by now.
                            g_slist_free_full(names, g_free);
                        } else if (const GCharPtr name{gtk_file_chooser_get_filename(files)}) {
                            picked = name.get();
                        }
                    }
                    (*static_cast<ReplyCallback*>(data))(resolved(picked));
                    *static_cast<ReplyCallback*>(data) = [](const CommandReply&) {};
                    // Dropped once the emission is over, not from inside it.
                    g_idle_add(
                        +[](gpointer finished) -> gboolean {
                            // Gives up the reference taken when the chooser was made; once the
                            // chooser is finalized its handler goes too, and release frees the
                            // held reply.
                            g_object_unref(finished);
                            return G_SOURCE_REMOVE;
                        },
                        dialog);
                }),
                hold(std::move(reply)), release, GConnectFlags{});
            // Returns without waiting for the player; the answer comes from the response handler.
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        };
    };
    plugin.operations["open"] = choose(GTK_FILE_CHOOSER_ACTION_OPEN);
    plugin.operations["save"] = choose(GTK_FILE_CHOOSER_ACTION_SAVE);
    return plugin;
}

}  // namespace velmora::shell
