/*
 * Runs a D-Bus service on a thread of its own for the length of an object's life. The constructor
 * starts the thread and waits while run() connects, registers the objects and asks for the name;
 * from then on a GLib main loop dispatches incoming calls to the handler and property callbacks.
 * Other threads reach the connection through run_on_thread(), which queues work on the same loop.
 * The destructor stops the loop and joins the thread before it frees what the thread uses.
 */
#include "shell/testing/bus_service.h"

#include <future>

namespace quorbelin::desktop::shell::testing {

BusService::BusService(std::string address, std::string name, std::vector<Object> objects, Handler handler,
                       Property property)
    : address_(std::move(address)),
      name_(std::move(name)),
      objects_(std::move(objects)),
      handler_(std::move(handler)),
      property_(std::move(property)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // The thread starts after the loop and context exist, because run() uses both. A failure also
  // ends the wait below, so callers check ready().
  thread_ = std::thread([this] { run(); });
  while (!ready_ && !failed_) std::this_thread::yield();
}

BusService::~BusService() {
  g_main_loop_quit(loop_);
  // run() touches loop_ and context_ until it returns, so the join comes before the unrefs.
  if (thread_.joinable()) thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusService::run_on_thread(std::function<void(GDBusConnection*)> task) {
  std::promise<void> done;
  struct Job {
    BusService* self;
    std::function<void(GDBusConnection*)> task;
    std::promise<void>* done;
  };
  // From another thread the job is queued and the wait below lasts until the loop has run it, so
  // the loop must be running. From inside a handler this thread already owns the context: the job
  // runs at once and the wait finds the promise set.
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->task(job->self->connection_);
        job->done->set_value();
        delete job;
        return G_SOURCE_REMOVE;
      },
      new Job{this, std::move(task), &done});
  done.get_future().wait();
}

void BusService::run() {
  // GDBus delivers an object's calls to the context that is the thread's default at registration,
  // so this precedes the registrations.
  g_main_context_push_thread_default(context_);
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  connection_ = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
  if (connection_ == nullptr) {
    failed_ = true;
    g_main_context_pop_thread_default(context_);
    return;
  }
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<BusService*>(data);
        GVariant* reply = self->handler_(sender ? sender : "", path, method, parameters);
        // A null reply is sent as an empty tuple, which suits methods without out arguments.
        g_dbus_method_invocation_return_value(invocation, reply);
      },
      [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* property, GError** error,
         gpointer data) -> GVariant* {
        auto* self = static_cast<BusService*>(data);
        GVariant* value = self->property_ ? self->property_(path, property) : nullptr;
        // GDBus expects a getter that returns null to have set the error.
        if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return value;
      },
      nullptr, {}};
  std::vector<GDBusNodeInfo*> nodes;
  for (const Object& object : objects_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object.introspection.c_str(), nullptr);
    nodes.push_back(node);
    for (GDBusInterfaceInfo** i = node->interfaces; *i != nullptr; ++i)
      g_dbus_connection_register_object(connection_, object.path.c_str(), *i, &vtable, this, nullptr, nullptr);
  }
  // The name is requested after the objects are registered, so a client that sees the name appear
  // can call them straight away.
  GVariant* owned = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  if (owned == nullptr) {
    failed_ = true;
  } else {
    g_variant_unref(owned);
    ready_ = true;
    g_main_loop_run(loop_);
  }
  for (GDBusNodeInfo* node : nodes) g_dbus_node_info_unref(node);
  g_object_unref(connection_);
  g_main_context_pop_thread_default(context_);
}

}  // namespace quorbelin::desktop::shell::testing
