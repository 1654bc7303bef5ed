/*
 * Shows notifications through the desktop's D-Bus notification service and passes clicks back to
 * the program. Add either delivers at once or keeps the request in pending_ until a timer hands it
 * to Deliver, which settles how to present it, calls the service and files it under the id the
 * service gave. A separate bus thread receives the signals: an invoked action is looked up by that
 * id and answered on responses_, a closed notification is forgotten. mu_ guards the lists and
 * handlers and is not held during bus calls, since the bus thread needs it too.
 */
#include "platform/gdbus_notification_center.h"

#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "util/app_log.h"
#include "util/files.h"
#include "util/markup.h"
#include "util/text.h"

namespace quelo {
namespace {

constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;

// Valid UTF-8 without control characters (line breaks kept).
std::string BusText(std::string_view text) { return text::SanitizeForDisplay(text); }

// Ends the loop from inside its own context: a quit before the thread has
// entered g_main_loop_run would be forgotten (run starts by marking the
// loop running), and the join would wait for ever.
void QuitInside(GMainContext* context, GMainLoop* loop) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop), [](gpointer data) { g_main_loop_unref(static_cast<GMainLoop*>(data)); });
  // Attaching gives the context its own reference, so ours can go. The source in turn holds the
  // loop until it has run or is destroyed.
  g_source_attach(source, context);
  g_source_unref(source);
}

// An explicit address wins. Otherwise the usual socket is tried: with XDG_RUNTIME_DIR set to
// /run/user/1000, an existing socket there gives unix:path=/run/user/1000/bus. A relative runtime
// directory is ignored, and an empty result means no bus was found.
std::string SessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    const std::string socket = files::Join(runtime, "bus");
    if (files::Exists(socket)) return "unix:path=" + socket;
  }
  return {};
}

// Takes over the error: the text is copied before the GError is freed, so callers must not touch
// it afterwards. A null error gives a general text.
std::string ErrorText(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

// The bus connection with its own main context and thread, on which the
// signal subscriptions are dispatched.
struct GdbusNotificationCenter::Bus {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  // Zero means no subscription was made, and the destructor then skips it.
  guint action_subscription = 0;
  guint closed_subscription = 0;
  std::thread thread;
  // Capabilities, read once the service answered.
  std::mutex mu;
  bool capabilities_known = false;
  bool markup = false;
  bool actions = false;

  // The order matters: the thread is joined while its loop and context still exist, and the
  // connection is closed only after that thread has ended. It also serves a Bus whose connection
  // failed, where loop and context are still null.
  ~Bus() {
    if (connection) {
      if (action_subscription) g_dbus_connection_signal_unsubscribe(connection, action_subscription);
      if (closed_subscription) g_dbus_connection_signal_unsubscribe(connection, closed_subscription);
    }
    if (loop) {
      if (thread.joinable()) {
        QuitInside(context, loop);
        thread.join();
      }
      g_main_loop_unref(loop);
    }
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (context) g_main_context_unref(context);
  }

  // Asks the service for its capabilities; false when it does not answer.
  bool ReadCapabilities(std::string* error) {
    // Held during the call, so a second thread waits for the first answer instead of asking too. A
    // failure is not remembered and the next call asks again; after a success the stored flags
    // answer.
    std::lock_guard lock(mu);
    if (capabilities_known) return true;
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, ServiceName, ObjectPath, kInterface, "GetCapabilities",
                                                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &failure);
    if (!reply) {
      if (error) *error = ErrorText(failure);
      return false;
    }
    GVariantIter* iter = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(reply, "(as)", &iter);
    // The strings borrow from reply, which is therefore released only after the loop.
    while (g_variant_iter_loop(iter, "&s", &capability)) {
      const std::string_view name(capability);
      if (name == "body-markup") markup = true;
      if (name == "actions") actions = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    capabilities_known = true;
    return true;
  }
};

// What a timer callback holds instead of the center itself. The callback keeps mu locked
// throughout its delivery and the destructor takes the same mutex to clear center, so destruction
// waits for a delivery under way and later callbacks find null.
struct GdbusNotificationCenter::TimerLink {
  std::mutex mu;
  GdbusNotificationCenter* center = nullptr;
};

GdbusNotificationCenter::GdbusNotificationCenter(Scheduler& timers, Options options)
    : timers_(timers), options_(std::move(options)), timer_link_(std::make_shared<TimerLink>()) {
  timer_link_->center = this;
  const std::string address = options_.bus_address.empty() ? SessionBusAddress() : options_.bus_address;
  // bus_ stays null here, which the other methods take as no service. Nothing is logged until
  // authorization or a notification is asked for.
  if (address.empty()) return;
  auto bus = std::make_unique<Bus>();
  GError* failure = nullptr;
  bus->connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (!bus->connection) {
    ReportNoBusOnce(ErrorText(failure));
    return;
  }
  // With exit-on-close set, GLib would end the whole process when the bus connection closes.
  g_dbus_connection_set_exit_on_close(bus->connection, FALSE);
  bus->context = g_main_context_new();
  bus->loop = g_main_loop_new(bus->context, FALSE);
  // Subscriptions dispatch on the thread-default context of the thread
  // that makes them: ours, run by the bus thread.
  g_main_context_push_thread_default(bus->context);
  bus->action_subscription = g_dbus_connection_signal_subscribe(
      bus->connection, ServiceName, kInterface, "ActionInvoked", ObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer self) {
        // Checked first because g_variant_get requires a matching type, and the contents come from
        // another process.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        static_cast<GdbusNotificationCenter*>(self)->OnActionInvoked(id, action ? action : "");
      },
      this, nullptr);
  bus->closed_subscription = g_dbus_connection_signal_subscribe(
      bus->connection, ServiceName, kInterface, "NotificationClosed", ObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        static_cast<GdbusNotificationCenter*>(self)->OnClosed(id);
      },
      this, nullptr);
  // Making a context the thread default also acquires it, so this thread must let go before the
  // bus thread can push and run it.
  g_main_context_pop_thread_default(bus->context);
  Bus* raw = bus.get();
  bus->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  // Moving the pointer leaves the Bus where it is, so raw stays valid in the thread. From here
  // until the destructor bus_ does not change, which is why it is read without mu_.
  bus_ = std::move(bus);
}

GdbusNotificationCenter::~GdbusNotificationCenter() {
  {
    std::lock_guard link(timer_link_->mu);
    timer_link_->center = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& pending : pending_) timers_.Cancel(pending.timer);
    pending_.clear();
    handler_ = nullptr;
    activation_ = nullptr;
  }
  // Done without mu_: this joins the bus thread, which may be waiting for mu_ in OnClosed or
  // OnActionInvoked. The wait for responses_ follows because until the join that thread can still
  // post one.
  bus_.reset();  // no more signals after this
  responses_.Wait();
}

bool GdbusNotificationCenter::Connected() const { return bus_ != nullptr; }

void GdbusNotificationCenter::ReportNoBusOnce(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (no_bus_reported_) return;
    no_bus_reported_ = true;
  }
  AppLog::Write("Desktop notifications unavailable: {}", why);
}

void GdbusNotificationCenter::SetCategories(std::vector<NotificationCategory> categories) {
  std::lock_guard lock(mu_);
  categories_.clear();
  for (auto& category : categories) {
    std::string id = category.Id;
    categories_.emplace(std::move(id), std::move(category));
  }
}

// There is no permission to ask the user for here, so a service that answers GetCapabilities
// counts as granted. Asking again after a refusal can succeed once a service is running; without a
// bus connection the answer stays denied.
bool GdbusNotificationCenter::RequestAuthorization(std::string* error) {
  std::string why;
  bool granted = false;
  if (!bus_) {
    why = "no session bus";
  } else if (bus_->ReadCapabilities(&why)) {
    granted = true;
  }
  if (!granted) ReportNoBusOnce(why);
  std::lock_guard lock(mu_);
  authorization_ = granted ? NotificationAuthorization::kAuthorized : NotificationAuthorization::kDenied;
  (void)error;  // a missing service is the answer, not an error of asking
  return granted;
}

// Reports what the last RequestAuthorization found, without asking the bus.
NotificationSettings GdbusNotificationCenter::GetSettings() {
  std::lock_guard lock(mu_);
  const bool on = authorization_ == NotificationAuthorization::kAuthorized;
  bool sound = on;
  return NotificationSettings{authorization_, on, sound, false};
}

// Joins subtitle and body, since the service takes just a title and one body text. Subtitle "Quiz"
// and body "Page 4" become two lines, the first in bold when markup is understood; if either is
// empty, the other stands alone without a line break. The bold tags are added after the subtitle
// went through NotificationBody, so they are not processed with it.
std::string GdbusNotificationCenter::BodyText(const NotificationContent& content, bool markup) {
  const std::string subtitle = BusText(content.Subtitle);
  const std::string body = BusText(content.Body);
  if (!markup) return subtitle.empty() ? body : body.empty() ? subtitle : subtitle + "\n" + body;
  const std::string lead = subtitle.empty() ? std::string() : "<b>" + markup::NotificationBody(subtitle) + "</b>";
  if (lead.empty()) return markup::NotificationBody(body);
  return body.empty() ? lead : lead + "\n" + markup::NotificationBody(body);
}

// For an immediate request the result is that of the delivery, and the caller waits for the bus
// calls. For a delayed one true means only that it is queued; a later failure goes to the log.
bool GdbusNotificationCenter::Add(const NotificationRequest& request, std::string* error) {
  if (!bus_) {
    ReportNoBusOnce("no session bus");
    if (error) *error = "no desktop notification service";
    return false;
  }
  if (!request.DelaySeconds) return Deliver(request, error);
  const double seconds = std::max(0.0, *request.DelaySeconds);
  // 2.5 s becomes 2500000 microseconds; a negative delay becomes 0 and still goes through the
  // timer.
  const auto delay = std::chrono::microseconds(std::llround(seconds * 1e6));
  std::lock_guard lock(mu_);
  // A newer delayed request replaces the pending one with the same identifier and goes to the end
  // of the list.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->request.Identifier == request.Identifier) {
      timers_.Cancel(it->timer);
      pending_.erase(it);
      break;
    }
  }
  Pending pending{request, 0};
  pending.request.FireAt = timers_.clock().Now() + delay;
  std::weak_ptr<TimerLink> weak = timer_link_;
  const std::string identifier = request.Identifier;
  // mu_ stays locked until the entry is in pending_: a callback that fires at once, as with delay
  // 0, waits for the lock and then finds its entry.
  pending.timer = timers_.After(delay, [weak, identifier] {
    const auto link = weak.lock();
    if (!link) return;
    std::lock_guard hold(link->mu);  // the center stays while this runs
    GdbusNotificationCenter* center = link->center;
    if (!center) return;
    std::optional<NotificationRequest> due;
    {
      // The request is taken out under mu_ but delivered after its release, because Deliver locks
      // mu_ itself. If RemovePending came first, due stays empty and nothing is shown.
      std::lock_guard lock(center->mu_);
      for (auto it = center->pending_.begin(); it != center->pending_.end(); ++it) {
        if (it->request.Identifier == identifier) {
          due = it->request;
          center->pending_.erase(it);
          break;
        }
      }
    }
    std::string failure;
    if (due && !center->Deliver(*due, &failure)) {
      AppLog::Write("Notification {} not shown: {}", identifier, failure);
    }
  });
  pending_.push_back(std::move(pending));
  return true;
}

// Needs a non-null bus_, which Add has checked before it delivers or arms a timer.
bool GdbusNotificationCenter::Deliver(const NotificationRequest& request, std::string* error) {
  std::string why;
  if (!bus_->ReadCapabilities(&why)) {
    ReportNoBusOnce(why);
    if (error) *error = "no desktop notification service: " + why;
    return false;
  }
  uint32_t presentation = kPresentInBackground;
  PresentationHandler presentation_handler;
  {
    std::lock_guard lock(mu_);
    // In front, the presentation handler decides, and without one the value stays 0, so nothing is
    // shown. Otherwise kPresentInBackground applies and the handler is not asked.
    if (in_front_) {
      presentation = 0;
      presentation_handler = presentation_;
    }
  }
  if (presentation_handler) presentation = presentation_handler(request.Content);
  // Nothing goes to the service, yet the request counts as delivered and DeliveredNotifications
  // lists it.
  if ((presentation & (kPresentBanner | kPresentList)) == 0) {
    std::lock_guard lock(mu_);
    unshown_.push_back(Shown{request.Identifier, request.Content, timers_.clock().Now(), presentation});
    return true;
  }
  bool markup = false;
  bool actions = false;
  {
    std::lock_guard lock(bus_->mu);
    markup = bus_->markup;
    actions = bus_->actions;
  }
  GVariantBuilder action_list;
  // The service expects a flat list in which each action is an id followed by its label. It stays
  // empty when actions are not supported.
  g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
  if (actions) {
    // A click on the notification itself, then the category's buttons.
    g_variant_builder_add(&action_list, "s", DefaultActionId);
    g_variant_builder_add(&action_list, "s", "Open");
    std::lock_guard lock(mu_);
    if (const auto found = categories_.find(request.Content.CategoryId); found != categories_.end()) {
      for (const auto& action : found->second.Actions) {
        g_variant_builder_add(&action_list, "s", BusText(action.Id).c_str());
        g_variant_builder_add(&action_list, "s", BusText(action.Title).c_str());
      }
    }
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Urgency 1 is normal and 0 is low, so a notification without the banner bit asks for less
  // attention.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte((presentation & kPresentBanner) ? 1 : 0));
  if (request.Content.Sound && (presentation & kPresentSound)) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
  } else {
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  }
  // Without the list bit the service is asked not to keep the notification in its history.
  if (!(presentation & kPresentList)) {
    g_variant_builder_add(&hints, "{sv}", "transient", g_variant_new_boolean(TRUE));
  }
  const std::string app = BusText(options_.app_name);
  const std::string title = BusText(request.Content.Title);
  const std::string body = BodyText(request.Content, markup);
  GError* failure = nullptr;
  // The 0 asks for a new notification instead of replacing one, so an identifier delivered twice
  // has two ids; -1 leaves the display time to the service. The call uses up both builders, and
  // they need no clearing.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_->connection, ServiceName, ObjectPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", title.c_str(), body.c_str(), &action_list, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure);
  if (!reply) {
    if (error) *error = ErrorText(failure);
    return false;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  std::lock_guard lock(mu_);
  // Filed by the service's id because the signals name a notification by nothing else.
  shown_[id] = Shown{request.Identifier, request.Content, timers_.clock().Now(), presentation};
  return true;
}

std::vector<NotificationRequest> GdbusNotificationCenter::PendingRequests() {
  std::lock_guard lock(mu_);
  std::vector<NotificationRequest> list;
  for (const auto& pending : pending_) list.push_back(pending.request);
  return list;
}

std::vector<DeliveredNotification> GdbusNotificationCenter::DeliveredNotifications() {
  std::lock_guard lock(mu_);
  std::vector<DeliveredNotification> list;
  for (const auto& [id, entry] : shown_) {
    list.push_back({entry.identifier, entry.content, entry.delivered_at, entry.presentation});
  }
  for (const auto& entry : unshown_) {
    list.push_back({entry.identifier, entry.content, entry.delivered_at, entry.presentation});
  }
  return list;
}

void GdbusNotificationCenter::RemovePending(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [&](const Pending& pending) {
    if (std::find(identifiers.begin(), identifiers.end(), pending.request.Identifier) == identifiers.end()) {
      return false;
    }
    // Timer and entry go together under mu_; identifiers that are not pending are simply passed
    // over.
    timers_.Cancel(pending.timer);
    return true;
  });
}

void GdbusNotificationCenter::RemoveDelivered(const std::vector<std::string>& identifiers) {
  // The ids are gathered under mu_ and closed after its release, as each call can block up to
  // kCallTimeoutMs. The entries are gone by then, so the closing signals find nothing to erase. A
  // failed close is ignored.
  std::vector<uint32_t> close;
  {
    std::lock_guard lock(mu_);
    std::erase_if(unshown_, [&](const Shown& entry) {
      return std::find(identifiers.begin(), identifiers.end(), entry.identifier) != identifiers.end();
    });
    for (auto it = shown_.begin(); it != shown_.end();) {
      if (std::find(identifiers.begin(), identifiers.end(), it->second.identifier) != identifiers.end()) {
        close.push_back(it->first);
        it = shown_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!bus_) return;
  for (const uint32_t id : close) {
    GVariant* reply = g_dbus_connection_call_sync(bus_->connection, ServiceName, ObjectPath, kInterface,
                                                  "CloseNotification", g_variant_new("(u)", id), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
}

void GdbusNotificationCenter::SetResponseHandler(ResponseHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void GdbusNotificationCenter::SetPresentationHandler(PresentationHandler handler) {
  std::lock_guard lock(mu_);
  presentation_ = std::move(handler);
}

void GdbusNotificationCenter::SetInFront(bool in_front) {
  std::lock_guard lock(mu_);
  // Read at each delivery; notifications already shown keep their presentation.
  in_front_ = in_front;
}

void GdbusNotificationCenter::SetActivationHandler(ActivationHandler handler) {
  std::lock_guard lock(mu_);
  activation_ = std::move(handler);
}

void GdbusNotificationCenter::OnActionInvoked(uint32_t id, const std::string& action) {
  ResponseHandler handler;
  ActivationHandler activation;
  NotificationResponse response;
  {
    std::lock_guard lock(mu_);
    const auto found = shown_.find(id);
    if (found == shown_.end()) return;  // not one of ours
    const auto category = categories_.find(found->second.content.CategoryId);
    if (BringsToFront(action, category == categories_.end() ? nullptr : &category->second)) activation = activation_;
    // Everything the posted task needs is copied here, since OnClosed may erase the entry before
    // the task runs.
    handler = handler_;
    response = NotificationResponse{action, found->second.identifier, found->second.content};
  }
  if (!handler && !activation) return;
  // Off the bus thread: the handlers may call back into the center.
  responses_.Post([handler, activation, response] {
    // Activation goes first, so the window has been asked forward by the time the response is
    // handled.
    if (activation) activation();
    if (handler) handler(response);
  });
}

// An id without an entry, such as one RemoveDelivered has already dropped, changes nothing.
// Entries in unshown_ have no service id and stay until RemoveDelivered names them.
void GdbusNotificationCenter::OnClosed(uint32_t id) {
  std::lock_guard lock(mu_);
  shown_.erase(id);
}

}  // namespace quelo
