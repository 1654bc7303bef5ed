/*
 * Puts a WebKitGTK page into a GTK window, with a status overlay above it and dialogs, file saving
 * and snapshots around it. The constructor prepares the window and the hidden overlay;
 * BuildWebView later adds the view and connects its signals to the static handlers in Signals,
 * which get the window object as their data pointer and pass what happens on to events_. The view
 * can vanish before this object does, so view_ is null before BuildWebView and again after the
 * widget is destroyed, and page calls check it. Dialogs can outlive the object, so their responses
 * look at alive_ before they touch it.
 */
#include "platform/gtk/gtk_app_window.h"

#include <webkit2/webkit2.h>

#include <string_view>
#include <utility>

#include "util/app_log.h"
#include "util/files.h"

namespace quelo {

namespace {

// Owns a heap std::function for a GLib source.
gboolean RunOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Ends the source after one run; GLib then calls DeleteTask on the same pointer, so RunOnce must
  // not free it.
  return G_SOURCE_REMOVE;
}
// Destroy notification of the source. GLib also calls it when a source is dropped before it ran,
// so the task is freed either way.
void DeleteTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Takes ownership of a GLib-allocated string: copies it, then frees the original. Null gives an
// empty string, so callers that must tell the two apart have to check first.
std::string TakeString(char* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

constexpr const char* kStyle =
    "window.quelo-window { background-color: rgb(245, 241, 233); }"
    "label.quelo-status { color: rgb(91, 83, 72); font-size: 16px; }"
    "label.quelo-status.quelo-error { color: rgb(179, 38, 30); }";

}  // namespace

// GLib lets any thread add an idle source; the task runs later on the thread that runs the default
// main context, never inside this call. G_PRIORITY_DEFAULT puts it ahead of ordinary idle work,
// which could otherwise hold it back while the loop is busy.
void GtkMainLoop::Post(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunOnce, new std::function<void()>(std::move(task)), DeleteTask);
}

// A negative delay counts as 0. Without the clamp, -5 would turn into 4294967291 as a guint, a
// wait of about 49 days.
void GtkMainLoop::PostDelayed(std::chrono::milliseconds delay, std::function<void()> task) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(0, delay.count())), RunOnce,
                     new std::function<void()>(std::move(task)), DeleteTask);
}

// Being nested, these callbacks can use the window's non-public members although they are plain
// static functions, as GLib's C interface needs.
struct GtkAppWindow::Signals {
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (self->events_ == nullptr) return;
    ScriptMessage message;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Undefined and null leave the body empty with body_is_string false. Other values are turned
    // into text, and the flag keeps them apart: the number 5 and the string "5" both give the body
    // "5", but only the second sets body_is_string.
    if (value != nullptr && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
      message.body_is_string = jsc_value_is_string(value);
      message.body = TakeString(jsc_value_to_string(value));
    }
    // WebKitGTK does not say which frame posted. No subframe can hold a
    // document of its own: the page's policy allows no frame source
    // (default-src 'none'), so a message comes from the top-level document.
    message.main_frame = true;
    message.page_url = self->CurrentUrl();
    self->events_->OnScriptMessage(message);
  }

  // Settles navigations and new-window requests on the spot by asking DecidePolicy. A missing
  // request or address is still asked about, as an empty url.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: the default handling
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    NavigationRequest navigation;
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    navigation.url = uri != nullptr ? uri : "";
    navigation.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    navigation.main_frame = true;
    // Without a listener the answer is no, so nothing navigates while events_ is null.
    const bool allow = self->events_ != nullptr && self->events_->DecidePolicy(navigation);
    if (allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    // TRUE says the decision was taken here; FALSE would let WebKit's default handler act on it as
    // well.
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    // WebKit sends FINISHED after a failed load too. In the order STARTED, load-failed, FINISHED
    // the flag goes false, then true, and OnLoadFinished is not called; the next STARTED clears it
    // again.
    if (event == WEBKIT_LOAD_STARTED) self->load_failed_ = false;
    if (event != WEBKIT_LOAD_FINISHED || self->load_failed_ || self->events_ == nullptr) return;
    self->events_->OnLoadFinished();
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    // Set before the test for cancelled loads, so that a cancelled load, though not reported as a
    // failure, is not reported as finished either.
    self->load_failed_ = true;
    // A navigation the policy cancelled is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      // TRUE also keeps WebKit from putting its own error page into the view.
      return TRUE;
    }
    if (self->events_ != nullptr) {
      // The last argument is true when the load failed while still at its start, before any
      // content of the new page was committed.
      self->events_->OnLoadFailed(error != nullptr ? error->message : "", error != nullptr ? error->code : 0,
                                  event == WEBKIT_LOAD_STARTED);
    }
    return TRUE;
  }

  // Hands the page's alert, confirm and prompt to the listener. TRUE keeps WebKit's own dialog
  // away; a dialog that nobody took a reference to is closed as soon as the handler returns.
  static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkAppWindow*>(data);
    const std::string message = webkit_script_dialog_get_message(dialog);
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        if (self->events_ != nullptr) self->events_->OnScriptAlert(message);
        // No reference is taken, so the page's script goes on at once and does not wait until the
        // user has seen the alert.
        return TRUE;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM: {
        if (self->events_ == nullptr) return TRUE;
        // The reference keeps the dialog open, and the page's script waiting, after this handler
        // returns. The listener must call the callback exactly once: without a call the page keeps
        // waiting, and a second call would use a dialog already released.
        webkit_script_dialog_ref(dialog);
        self->events_->OnScriptConfirm(message, [dialog](bool confirmed) {
          webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
          webkit_script_dialog_close(dialog);
          webkit_script_dialog_unref(dialog);
        });
        return TRUE;
      }
      case WEBKIT_SCRIPT_DIALOG_PROMPT: {
        if (self->events_ == nullptr) return TRUE;
        // The same contract as for confirm: the reference is given back in the callback, which
        // must run exactly once.
        webkit_script_dialog_ref(dialog);
        const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
        self->events_->OnScriptPrompt(message, initial != nullptr ? initial : "", [dialog](const std::string& text) {
          webkit_script_dialog_prompt_set_text(dialog, text.c_str());
          webkit_script_dialog_close(dialog);
          webkit_script_dialog_unref(dialog);
        });
        return TRUE;
      }
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        // Lets the page be left without asking the user, whatever its beforeunload handler wants.
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
        return TRUE;
    }
    return FALSE;
  }

  // A crashed page process leaves a blank view: the page loads again.
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    AppLog::Write("The page's process ended ({}); loading the page again", static_cast<int>(reason));
    // The signal's own view is used, so this handler needs neither the window object nor view_.
    webkit_web_view_reload(view);
  }

  // GTK destroys the view together with its window, which can happen while this object lives on.
  // Clearing the pointer turns later calls such as LoadUrl and Reload into no-ops instead of uses
  // of a dead widget.
  static void OnViewDestroyed(GtkWidget*, gpointer data) { static_cast<GtkAppWindow*>(data)->view_ = nullptr; }

  // New windows are never made: the policy has decided where they go.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
};

// The window is borrowed: no reference is taken here, and the destructor does not destroy it.
GtkAppWindow::GtkAppWindow(GtkWindow* window, GtkAppWindowOptions options)
    : window_(window), options_(std::move(options)) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
  // The provider applies to the whole screen, not just this window, which is why the selectors in
  // kStyle are bound to quelo- classes.
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window_)), "quelo-window");
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);

  overlay_ = gtk_overlay_new();
  status_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  gtk_widget_set_halign(status_box_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(status_box_, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(status_box_, 32);
  gtk_widget_set_margin_end(status_box_, 32);
  spinner_ = gtk_spinner_new();
  label_ = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
  gtk_label_set_justify(GTK_LABEL(label_), GTK_JUSTIFY_CENTER);
  gtk_label_set_selectable(GTK_LABEL(label_), TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(label_), "quelo-status");
  gtk_box_pack_start(GTK_BOX(status_box_), spinner_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(status_box_), label_, FALSE, FALSE, 0);
  // The status box is an overlay child, while the page becomes the main child in BuildWebView. The
  // box is therefore drawn above the page although it is added first.
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), status_box_);
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  gtk_widget_show_all(overlay_);
  // Hidden only after show_all, so the label inside stays marked as visible and showing the box
  // alone is enough to bring it back.
  gtk_widget_hide(status_box_);
}

// Open dialogs hold weak pointers to alive_; clearing the flag tells their responses to leave this
// object alone. The flag is a plain bool without a lock, so destruction belongs on the GTK thread,
// where the responses run.
GtkAppWindow::~GtkAppWindow() {
  *alive_ = false;
  events_ = nullptr;
  // Widgets still alive (the window was not closed) stop reporting here.
  if (view_ != nullptr) {
    // The signals were connected on two objects, the content manager and the view, so both need
    // disconnecting; otherwise a surviving widget would call back with a dangling pointer.
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    g_signal_handlers_disconnect_by_data(view_, this);
  }
}

// Call this once per window, since overlay_ can hold a single main child. The content manager is
// filled first, so the handler and the user script are in place before the view can load anything.
void GtkAppWindow::BuildWebView(const WebViewConfig& config) {
  handler_name_ = config.script_handler_name;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string signal = "script-message-received::" + handler_name_;
  // Connected before the handler is registered, so no message can arrive unheard. The detail after
  // "::" limits the signal to messages posted to this handler name.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(Signals::OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, handler_name_.c_str());
  if (!config.user_script.empty()) {
    // Runs in each frame before the page's own scripts; the two null lists mean that no address is
    // singled out or left out.
    WebKitUserScript* script =
        webkit_user_script_new(config.user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // Nothing the page keeps (session storage with its token, caches)
  // reaches the disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // Context and content manager can be set only while the view is constructed, hence g_object_new.
  // The view takes its own references, so the local ones are released right after.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_user_agent_with_application_details(settings, config.application_name.c_str(), nullptr);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::OnDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(Signals::OnLoadFailed), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(Signals::OnScriptDialog), this);
  g_signal_connect(view_, "create", G_CALLBACK(Signals::OnCreate), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(Signals::OnViewDestroyed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::OnWebProcessTerminated), this);

  // Adding the view hands its floating reference to the overlay, which owns it from here on; view_
  // is only a borrowed pointer that OnViewDestroyed clears.
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  // The constructor's show_all ran before the view existed, so it has to be shown separately.
  gtk_widget_show(GTK_WIDGET(view_));
}

void GtkAppWindow::LoadUrl(const std::string& url) {
  if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
}

void GtkAppWindow::Reload() {
  if (view_ != nullptr) webkit_web_view_reload(view_);
}

// Empty when there is no view or nothing has been loaded yet.
std::string GtkAppWindow::CurrentUrl() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr ? uri : "";
}

// Passes the script's result to done as JSON text, so the string hi arrives with its quotes, as
// "hi". A failed script gives nullopt, while a value without JSON text gives an empty string.
// Without a view done runs before this returns, otherwise later from the main loop.
void GtkAppWindow::EvaluateScript(const std::string& script, std::function<void(std::optional<std::string>)> done) {
  if (view_ == nullptr) {
    if (done) done(std::nullopt);
    return;
  }
  using Done = std::function<void(std::optional<std::string>)>;
  // A std::function does not fit into a gpointer, so it moves to the heap, and the completion
  // takes it back into a unique_ptr. The completion uses no member of the window and may therefore
  // run after this object is gone.
  auto* callback = done ? new Done(std::move(done)) : nullptr;
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::optional<std::string> text;
        if (value != nullptr) {
          text = TakeString(jsc_value_to_json(value, 0));
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
        if (finish) (*finish)(std::move(text));
      },
      callback);
}

// Clears what an earlier error left behind, then covers the page. The view is made transparent
// rather than hidden, so it keeps its place and size while it loads.
void GtkAppWindow::ShowOverlay(const std::string& text) {
  gtk_style_context_remove_class(gtk_widget_get_style_context(label_), "quelo-error");
  gtk_label_set_text(GTK_LABEL(label_), text.c_str());
  gtk_widget_show(spinner_);
  gtk_spinner_start(GTK_SPINNER(spinner_));
  gtk_widget_show(status_box_);
  if (view_ != nullptr) gtk_widget_set_opacity(GTK_WIDGET(view_), 0.0);
}

// Leaves the page's opacity alone: after ShowOverlay the error stands over an invisible page,
// after HideOverlay it stands above the visible one.
void GtkAppWindow::ShowOverlayError(const std::string& text) {
  gtk_spinner_stop(GTK_SPINNER(spinner_));
  gtk_widget_hide(spinner_);
  gtk_style_context_add_class(gtk_widget_get_style_context(label_), "quelo-error");
  gtk_label_set_text(GTK_LABEL(label_), text.c_str());
  gtk_widget_show(status_box_);
}

// The label keeps its text and error style while hidden; ShowOverlay resets both.
void GtkAppWindow::HideOverlay() {
  gtk_spinner_stop(GTK_SPINNER(spinner_));
  gtk_widget_hide(status_box_);
  if (view_ != nullptr) gtk_widget_set_opacity(GTK_WIDGET(view_), 1.0);
}

// Returns at once; the chosen action's handler runs later from the dialog's response. presenting_
// stays true from here until that response.
void GtkAppWindow::PresentAlert(Alert alert) {
  GtkWidget* dialog = gtk_dialog_new();
  // Kept above the window and gone with it, but not modal: a modal
  // dialog's grab makes GTK drop the window's close request, and closing
  // the window must always close it.
  gtk_window_set_transient_for(GTK_WINDOW(dialog), window_);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(dialog), 380, -1);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(area), 16);
  gtk_box_set_spacing(GTK_BOX(area), 10);
  GtkWidget* title = gtk_label_new(alert.title.c_str());
  gtk_style_context_add_class(gtk_widget_get_style_context(title), "title");
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(title), bold);
  pango_attr_list_unref(bold);
  gtk_box_pack_start(GTK_BOX(area), title, FALSE, FALSE, 0);
  GtkWidget* message = gtk_label_new(alert.message.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  // A wrapping label asks for its height at its narrowest width (its
  // longest word): without a minimum width the dialog is sized for a tall
  // column of words and then shown wide, with the rest left empty.
  gtk_label_set_width_chars(GTK_LABEL(message), 50);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
  gtk_label_set_xalign(GTK_LABEL(message), 0.0f);
  gtk_label_set_selectable(GTK_LABEL(message), TRUE);
  gtk_box_pack_start(GTK_BOX(area), message, FALSE, FALSE, 0);
  GtkWidget* entry = nullptr;
  if (alert.field) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), alert.field->text.c_str());
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), alert.field->placeholder.c_str());
    gtk_entry_set_visibility(GTK_ENTRY(entry), alert.field->secure ? FALSE : TRUE);
    // Enter in the field presses the default button, which is chosen in the loop below.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    if (alert.field->secure) gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 0);
  }
  // -1 means that no action has the cancel style; with several, the first one counts.
  int cancel_index = -1;
  for (std::size_t i = 0; i < alert.actions.size(); ++i) {
    // The index serves as the response id, so ids from 0 up are actions, while GTK's own ids, such
    // as the one for closing the dialog, are negative.
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.actions[i].title.c_str(), static_cast<int>(i));
    if (alert.actions[i].style == AlertAction::Style::kCancel) {
      if (cancel_index < 0) cancel_index = static_cast<int>(i);
    } else {
      // Each call replaces the one before, so the last action without the cancel style becomes the
      // default. Cancel, Save, Discard gives cancel_index 0 and default 2.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<int>(i));
    }
  }

  struct Pending {
    GtkAppWindow* self;
    std::weak_ptr<bool> alive;
    std::vector<AlertAction> actions;
    GtkWidget* entry;
    int cancel_index;
  };
  // Takes the actions out of alert, which must not be used for them below. The connection owns
  // this state and frees it when the dialog goes, even if no response ever came.
  auto* pending = new Pending{this, alive_, std::move(alert.actions), entry, cancel_index};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* source, int response, gpointer data) {
        auto* state = static_cast<Pending*>(data);
        // Closing the dialog counts as its cancel button.
        int chosen = response >= 0 ? response : state->cancel_index;
        // A lone button counts as chosen however it is styled: with just OK, closing gives -1 from
        // cancel_index and then 0. With several actions and no cancel among them chosen stays -1,
        // and no handler runs.
        if (chosen < 0 && state->actions.size() == 1) chosen = 0;
        // The text is read and the handler copied before the dialog is destroyed, because that
        // takes the entry away and can release state.
        std::string field_text = state->entry != nullptr ? gtk_entry_get_text(GTK_ENTRY(state->entry)) : "";
        std::function<void(const std::string&)> handler;
        if (chosen >= 0 && static_cast<std::size_t>(chosen) < state->actions.size()) {
          handler = state->actions[static_cast<std::size_t>(chosen)].handler;
        }
        const auto live = state->alive.lock();
        // Cleared before the handler runs: a handler that presents another alert sets it to true
        // again, and that must not be overwritten.
        if (live && *live) state->self->presenting_ = false;
        gtk_widget_destroy(GTK_WIDGET(source));
        if (handler) handler(field_text);
      }),
      pending, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, G_CONNECT_DEFAULT);
  presenting_ = true;
  gtk_widget_show_all(dialog);
}

// Asks for a target and copies the source file there. The source is read only once the user
// accepts, so it must still exist then. done gets false on cancel, on an unreadable source, on an
// empty target and on an exception.
void GtkAppWindow::SaveFileAs(const std::string& source_path, const std::string& suggested_name,
                              std::function<void(bool)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_name.c_str());
  struct Pending {
    GtkAppWindow* self;
    std::weak_ptr<bool> alive;
    std::string source;
    std::function<void(bool)> done;
  };
  auto* pending = new Pending{this, alive_, source_path, std::move(done)};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     // Takes ownership from the raw pointer, so the state is freed however the
                     // response ends.
                     std::unique_ptr<Pending> state(static_cast<Pending*>(data));
                     bool saved = false;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       const std::string target = TakeString(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
                       try {
                         const auto bytes = files::Read(state->source);
                         if (bytes && !target.empty()) {
                           files::WriteAtomic(target, *bytes, 0600);
                           // Reached only when WriteAtomic returned without throwing; a throw goes
                           // to the catch below and leaves saved false.
                           saved = true;
                         }
                       } catch (const std::exception& failure) {
                         AppLog::Write("Saving the shared file failed: {}", failure.what());
                       }
                     }
                     const auto live = state->alive.lock();
                     if (live && *live) state->self->presenting_ = false;
                     // No widget owns the native chooser, so this drops the reference from its
                     // creation. It must come after the last use of dialog.
                     g_object_unref(dialog);
                     if (state->done) state->done(saved);
                   }),
                   pending);
  presenting_ = true;
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// An opener from the options replaces the desktop's handler entirely; otherwise a failure is only
// logged and the caller is not told.
void GtkAppWindow::OpenExternal(const std::string& url) {
  if (options_.opener) {
    options_.opener(url);
    return;
  }
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window_, url.c_str(), GDK_CURRENT_TIME, &error)) {
    AppLog::Write("Opening a link failed: {}", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
  }
}

void GtkAppWindow::Present() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

// Writes the visible part of the page as a PNG, not its full scrolled length. done must not be
// empty, as it is called unchecked: at once with false when there is no view, otherwise when the
// snapshot is ready.
void GtkAppWindow::SaveSnapshot(const std::string& path, std::function<void(bool)> done) {
  if (view_ == nullptr) {
    done(false);
    return;
  }
  struct Pending {
    std::string path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> state(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool saved = false;
        if (surface != nullptr) {
          // A snapshot that was taken but could not be written also counts as not saved.
          saved = cairo_surface_write_to_png(surface, state->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        if (error != nullptr) g_error_free(error);
        state->done(saved);
      },
      new Pending{path, std::move(done)});
}

}  // namespace quelo
