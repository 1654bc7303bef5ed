// Desktop notifications over a real session bus: a small notification
// server owned by the test records what it receives and plays the user
// pressing an action button.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notify/notification_service.h"
#include "notify/notification_texts.h"
#include "platform/gdbus_notification_center.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"

namespace quelo::testing {
namespace {

namespace texts = notification_texts;

// GDBus checks incoming calls against this description before OnCall runs, so undeclared methods
// and wrong argument types never get there. The argument types of Notify must stay in step with
// the format string that unpacks them.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// One Notify call, copied out of the message so that it outlives the call.
struct Received {
  std::string app;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  // Hints: urgency, sound name, and the two flags.
  int urgency = -1;
  std::string sound_name;
  bool suppress_sound = false;
  bool transient = false;
};

// Owns org.freedesktop.Notifications on its own connection and thread.
class NotificationServer {
 public:
  // Returns once the object is registered and the name has been requested, so a client created
  // afterwards can find the server. GDBus delivers calls to the context that was the thread
  // default at registration, which is why context_ is pushed here first and then run by thread_.
  // Calls that arrive before the loop runs wait in that context.
  NotificationServer() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own, not the shared singleton.
    g_object_unref(connection_);
    // The address comes from the environment, so a test must check that the variable is set before
    // it creates a server. Opening a bus by address needs both flags: one to authenticate as a
    // client, the other to introduce the connection to the message bus and get a unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationServer::OnCall, nullptr, nullptr, {}};
    // Registered before the name is requested, so whoever finds the name also finds the object
    // behind it.
    g_dbus_connection_register_object(connection_, GdbusNotificationCenter::ObjectPath, node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go.
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", GdbusNotificationCenter::ServiceName, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~NotificationServer() {
    // Quit from inside the loop: a quit before the thread entered it would
    // be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    // Attaching gives the context its own reference to the source, so the local one is dropped
    // right after.
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // The thread must end before anything is released: until then OnCall may still use this
    // object, its connection and its context.
    thread_.join();
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Returns a copy of everything received so far, after at most ten real seconds. On a timeout the
  // list is shorter than asked, and it can also be longer, so callers check the size themselves.
  std::vector<Received> WaitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= count; });
    return received_;
  }
  // Plays the user pressing a button of notification `id`.
  void Invoke(uint32_t id, const std::string& action) {
    // The null destination makes this a broadcast, as a desktop server's signal may be. Ids count
    // from 1 in order of arrival, so the second notification received is id 2.
    g_dbus_connection_emit_signal(connection_, nullptr, GdbusNotificationCenter::ObjectPath,
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
    // Emitting only queues the message; the flush waits until it has been written to the bus.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  // Runs on thread_, never on the test's thread. Each branch answers the invocation exactly once,
  // which GDBus requires because the answer also releases the invocation.
  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_pointer) {
    auto* self = static_cast<NotificationServer*>(self_pointer);
    const std::string name = method;
    if (name == "GetCapabilities") {
      // The array ends in a null pointer because the "^as" format finds its length that way.
      const gchar* caps[] = {"actions", "body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The strings taken with "&s" point into the parameters and live only as long as they do,
      // hence the copies below. The action iterator and the hints are owned here and have to be
      // freed.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Received received;
      received.app = app;
      received.summary = summary;
      received.body = body;
      // The list is flat and alternates between id and label, for example "default", "Open". It is
      // recorded as it comes, so the order of the pairs can be checked too.
      const gchar* action = nullptr;
      while (g_variant_iter_loop(actions, "&s", &action)) received.actions.emplace_back(action);
      g_variant_iter_free(actions);
      guchar urgency = 0;
      // The lookup fails if the hint is missing or is not a byte, and the field then keeps its
      // default. A hint sent with the wrong type is therefore seen as absent.
      if (g_variant_lookup(hints, "urgency", "y", &urgency)) received.urgency = urgency;
      const gchar* sound = nullptr;
      if (g_variant_lookup(hints, "sound-name", "&s", &sound)) received.sound_name = sound;
      gboolean flag = FALSE;
      if (g_variant_lookup(hints, "suppress-sound", "b", &flag)) received.suppress_sound = flag;
      flag = FALSE;
      if (g_variant_lookup(hints, "transient", "b", &flag)) received.transient = flag;
      g_variant_unref(hints);
      uint32_t id = 0;
      {
        // The id is the list size after the push, taken under the same lock, so received_[0] has
        // id 1 and ids are never zero.
        std::lock_guard lock(self->mu_);
        self->received_.push_back(std::move(received));
        id = static_cast<uint32_t>(self->received_.size());
      }
      // The entry is recorded and waiters are woken before the reply goes out. A test can
      // therefore see a notification in WaitFor before the client knows that it was accepted.
      self->cv_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
      // A null value sends an empty reply, which suits a method without results. Closing is not
      // recorded.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      // GetServerInformation is the one declared method left at this point.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "quelo", "1", "1.2"));
    }
  }

  // Created by the constructor's thread, then run by thread_ until the destructor stops the loop.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  // Guards received_, which the loop thread fills while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
};

// Follows one item from the store to the server and back. It is overdue, so it appears in a digest
// at once; a reminder for it then waits for the clock; finally a button press has to travel over
// the bus and mark it completed in the store.
TEST(SessionBusTest, DigestAndReminderReachTheServerAndAnActionCompletesTheReminder) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  TempDir dir;
  AppServices::SetLogPath(dir.File("app.log"));
  LocalDatabase::Initialize(dir.File("data"));
  FakeClock clock;
  auto repo = std::make_shared<MemoryItemRepository>();
  repo->SetScope("alice");
  MemoryItem item;
  item.Id = "item-1";
  // Holds each character that needs care in markup, plus a control character that the expected
  // body no longer contains.
  item.Title = "Call <Anna> & Bo\x01";
  item.CreatedAt = clock.Now();
  item.UpdatedAt = clock.Now();
  repo->Save(item);
  ReminderSchedulerOptions scheduler_options;
  scheduler_options.clock = &clock;
  auto scheduler = std::make_shared<ReminderScheduler>(repo, std::make_shared<AiChatClient>(), scheduler_options);
  // Planned one minute in the past, so GetDueItems returns it and the digest counts one.
  ASSERT_TRUE(scheduler->Reschedule("item-1", clock.Now() - std::chrono::minutes(1), 30, "planned: test"));

  // Created before the notification center, which looks for a server on the same bus. Declared
  // outside the inner block, the server and the timers also outlive the center and the service.
  NotificationServer server;
  Scheduler timers(clock);
  {
    auto center = std::make_shared<GdbusNotificationCenter>(timers);
    ASSERT_TRUE(center->Connected());
    NotificationServiceOptions options;
    options.clock = &clock;
    options.scheduler = [scheduler] { return scheduler; };
    NotificationService service(center, options);
    service.Configure();
    service.RequestAuthorization();
    EXPECT_EQ(center->GetSettings().Authorization, NotificationAuthorization::kAuthorized);

    // The digest is shown at once, with the item's text escaped for markup.
    ASSERT_TRUE(service.PostDigest(scheduler->GetDueItems(false)));
    auto received = server.WaitFor(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].app, "Quelo");
    EXPECT_EQ(received[0].summary, "Review 1 due");
    EXPECT_EQ(received[0].body, "\u2022 Call &lt;Anna&gt; &amp; Bo");
    // Ids and labels in turn. The click on the notification itself comes first, then the two
    // buttons.
    EXPECT_EQ(received[0].actions,
              (std::vector<std::string>{"default", "Open", std::string(texts::CompleteActionId), "Done",
                                        std::string(texts::PostponeActionId), "Later"}));

    // A reminder waits in the pending map until its time on the clock.
    ASSERT_TRUE(service.ScheduleReminders({{"item-1", "Call Anna", "Body text", clock.Now() + std::chrono::seconds(30)}}));
    EXPECT_EQ(center->PendingRequests().size(), 1u);
    // Moves the clock exactly to the due time; before this the reminder is only pending and the
    // server has one notification.
    clock.Advance(std::chrono::seconds(30), 1);
    received = server.WaitFor(2);
    ASSERT_EQ(received.size(), 2u) << files::Read(dir.File("app.log")).value_or("");
    EXPECT_EQ(received[1].summary, "Time to review");
    // The reminder's title arrives in bold on a line above its text, while the summary carries the
    // fixed heading.
    EXPECT_EQ(received[1].body, "<b>Call Anna</b>\nBody text");
    EXPECT_TRUE(center->PendingRequests().empty());
    // The server wakes WaitFor before it replies, so the center may not have counted the delivery
    // yet. This allows about four seconds of real time for it.
    for (int i = 0; i < 2000 && center->DeliveredNotifications().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(center->DeliveredNotifications().size(), 2u);

    // The user presses "Done" on the reminder: the store completes it.
    server.Invoke(2, std::string(texts::CompleteActionId));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The signal is handled on another thread, so the state is polled. It is checked for existence
    // first, because reading CompletedAt from an absent state is not allowed.
    while (!(scheduler->GetState("item-1") && scheduler->GetState("item-1")->CompletedAt) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(scheduler->GetState("item-1")->CompletedAt);
  }
  AppServices::SetLogPath("");
}

// Answers one notification in three ways and records which handlers run and in what order. A click
// and the "complete" action activate the window before the response is reported, while "postpone"
// reports its response without activating it.
TEST(SessionBusTest, AClickAndTheForegroundActionBringTheWindowToTheFront) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  TempDir dir;
  AppServices::SetLogPath(dir.File("app.log"));
  NotificationServer server;
  FakeClock clock;
  Scheduler timers(clock);
  {
    auto center = std::make_shared<GdbusNotificationCenter>(timers);
    NotificationServiceOptions options;
    options.clock = &clock;
    options.scheduler = [] { return std::shared_ptr<ReminderScheduler>(); };
    NotificationService service(center, options);
    service.Configure();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    // Signals do not arrive on the test's thread, so the list is changed under the lock that the
    // waiting side also holds.
    const auto record = [&](std::string event) {
      std::lock_guard lock(mu);
      events.push_back(std::move(event));
      cv.notify_all();
    };
    // Set after Configure, so these recording handlers are the ones in place when the answers
    // arrive.
    center->SetActivationHandler([&] { record("front"); });
    center->SetResponseHandler([&](const NotificationResponse& response) { record(response.ActionId); });
    NotificationRequest request;
    request.Identifier = "quelo-due-1";
    request.Content.Title = "Review 1 due";
    request.Content.CategoryId = std::string(texts::CategoryId);
    // The request has no due time, so it goes out at once and becomes id 1 on this new server.
    ASSERT_TRUE(center->Add(request, nullptr));
    ASSERT_EQ(server.WaitFor(1).size(), 1u);

    // Each answer is awaited before the next, so their order is known.
    const auto answer = [&](const std::string& action, std::size_t count) {
      server.Invoke(1, action);
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
    };
    // The second argument is the running total of events: a click adds two, postponing one and
    // completing two, which gives 2, 3 and 5.
    ASSERT_TRUE(answer(NotificationCenter::DefaultActionId, 2));
    ASSERT_TRUE(answer(std::string(texts::PostponeActionId), 3));
    ASSERT_TRUE(answer(std::string(texts::CompleteActionId), 5));
    std::lock_guard lock(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"front", "default", std::string(texts::PostponeActionId), "front",
                                                std::string(texts::CompleteActionId)}));
  }
  AppServices::SetLogPath("");
}

// Posts four notifications that differ only in whether the app is in front and in what the
// presentation handler answers. The first two must look alike to the server, the third is silent
// and transient, and the fourth is never sent.
TEST(SessionBusTest, InFrontThePresentationAnswerDecidesTheHints) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  TempDir dir;
  AppServices::SetLogPath(dir.File("app.log"));
  NotificationServer server;
  FakeClock clock;
  Scheduler timers(clock);
  {
    auto center = std::make_shared<GdbusNotificationCenter>(timers);
    NotificationServiceOptions options;
    options.clock = &clock;
    NotificationService service(center, options);
    service.Configure();
    // A failed ASSERT_TRUE leaves only this lambda, not the whole test; the size checks below then
    // stop it.
    const auto post = [&](const std::string& id) {
      NotificationRequest request;
      request.Identifier = id;
      request.Content.Title = id;
      ASSERT_TRUE(center->Add(request, nullptr));
    };
    // The app is not in front yet, so this one shows the hints used without any presentation
    // answer.
    post("background");
    center->SetInFront(true);
    post("front");  // the service's answer: banner, list and sound
    // A banner without list or sound: the sound is suppressed, and the notification is transient
    // so that it does not stay in the server's list.
    center->SetPresentationHandler([](const NotificationContent&) { return uint32_t{kPresentBanner}; });
    post("banner-only");
    center->SetPresentationHandler([](const NotificationContent&) { return uint32_t{kPresentSound}; });
    post("unshown");

    const auto received = server.WaitFor(3);
    ASSERT_EQ(received.size(), 3u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(received[i].urgency, 1) << received[i].summary;
      EXPECT_EQ(received[i].sound_name, "message-new-instant") << received[i].summary;
      EXPECT_FALSE(received[i].transient) << received[i].summary;
    }
    EXPECT_EQ(received[2].summary, "banner-only");
    EXPECT_TRUE(received[2].suppress_sound);
    EXPECT_TRUE(received[2].transient);
    EXPECT_EQ(received[2].urgency, 1);
    // Neither banner nor list: delivered without reaching the server.
    const auto delivered = center->DeliveredNotifications();
    // One more than the server received, since "unshown" is counted here too. The list is read
    // without polling, so Add must have recorded each delivery by the time it returns.
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered.back().Identifier, "unshown");
    EXPECT_EQ(delivered.back().Presentation, uint32_t{kPresentSound});
  }
  AppServices::SetLogPath("");
}

// Needs no session bus, so unlike the other tests it does not check the environment. Connecting,
// asking for permission and adding all fail, yet together they may write only one log line.
TEST(SessionBusTest, WithoutABusPermissionIsDeniedAndLoggedOnce) {
  TempDir dir;
  AppServices::SetLogPath(dir.File("app.log"));
  FakeClock clock;
  Scheduler timers(clock);
  GdbusNotificationOptions options;
  // The temporary directory is new and holds no such socket, so the connection attempt has to
  // fail.
  options.bus_address = "unix:path=" + dir.File("no-such-bus");
  GdbusNotificationCenter center(timers, options);
  EXPECT_FALSE(center.Connected());
  EXPECT_FALSE(center.RequestAuthorization(nullptr));
  NotificationRequest request;
  request.Identifier = "x";
  std::string error;
  EXPECT_FALSE(center.Add(request, &error));
  EXPECT_FALSE(error.empty());
  // A refused request must not stay behind as pending.
  EXPECT_TRUE(center.PendingRequests().empty());
  const std::string log = files::Read(dir.File("app.log")).value_or("");
  // Each log entry ends in a line break, so counting those counts the entries.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  AppServices::SetLogPath("");
}

}  // namespace
}  // namespace quelo::testing
