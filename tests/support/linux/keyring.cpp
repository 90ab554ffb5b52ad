#include "support/keyring.h"

#include <gio/gio.h>

#include "platform/random.h"

namespace support {
namespace {

constexpr const char* kBus = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kService = "org.freedesktop.Secret.Service";
constexpr const char* kCollection = "org.freedesktop.Secret.Collection";
// gnome-keyring's interface for creating and unlocking a collection with a
// password handed over the bus instead of typed into a prompt.
constexpr const char* kInternal = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
constexpr int kTimeoutMs = 10000;

common::Error fail(const char* what, GError* err) {
  std::string text = std::string(what) + ": " + (err != nullptr ? err->message : "no answer");
  if (err != nullptr) g_error_free(err);
  return common::Error(text);
}

// A secret in the Secret Service's wire form for a "plain" session.
GVariant* wireSecret(const std::string& session, std::string_view value) {
  GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
  return g_variant_new("(o@ay@ays)", session.c_str(), params, bytes, "text/plain");
}

}  // namespace

struct KeyringCollection::Conn {
  GDBusConnection* bus = nullptr;
  std::string session;
  std::string collection;
  std::string password;

  ~Conn() {
    if (bus != nullptr) g_object_unref(bus);
  }

  // Calls method and returns its reply (owned by the caller).
  common::Result<GVariant*> call(const std::string& path, const char* iface, const char* method, GVariant* args,
                                 const char* replyType) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kBus, path.c_str(), iface, method, args,
                                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &err);
    if (reply == nullptr) return fail(method, err);
    return reply;
  }
};

KeyringCollection::KeyringCollection(std::unique_ptr<Conn> c) : conn(std::move(c)) {}

common::Result<std::unique_ptr<KeyringCollection>> KeyringCollection::Create() {
  auto c = std::make_unique<Conn>();
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address == nullptr) return fail("session bus address", err);
  // A connection of its own: the plain session below belongs to it.
  c->bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (c->bus == nullptr) return fail("connect to the session bus", err);

  auto opened = c->call(kServicePath, kService, "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                        "(vo)");
  if (!opened) return std::move(opened).error();
  const gchar* session = nullptr;
  GVariant* output = nullptr;
  g_variant_get(*opened, "(v&o)", &output, &session);
  c->session = session;
  g_variant_unref(output);
  g_variant_unref(*opened);

  auto pw = platform::RandomHex(16);
  if (!pw) return std::move(pw).error();
  c->password = *pw;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string(("test " + *pw).c_str()));
  auto made = c->call(kServicePath, kInternal, "CreateWithMasterPassword",
                      g_variant_new("(a{sv}@(oayays))", &props, wireSecret(c->session, c->password)), "(o)");
  if (!made) return std::move(made).error();
  const gchar* path = nullptr;
  g_variant_get(*made, "(&o)", &path);
  c->collection = path;
  g_variant_unref(*made);
  return std::unique_ptr<KeyringCollection>(new KeyringCollection(std::move(c)));
}

KeyringCollection::~KeyringCollection() {
  // Unlocked first: gnome-keyring may refuse to delete a locked collection.
  (void)Unlock();
  auto gone = conn->call(conn->collection, kCollection, "Delete", nullptr, "(o)");
  if (gone) g_variant_unref(*gone);
}

common::Status KeyringCollection::Add(std::string_view account, std::string_view secret) {
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "service", "Zevrin Connect");
  g_variant_builder_add(&attrs, "{ss}", "account", std::string(account).c_str());
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(("Zevrin Connect: " + std::string(account)).c_str()));
  g_variant_builder_add(&props, "{sv}", "org.freedesktop.Secret.Item.Attributes", g_variant_builder_end(&attrs));
  auto made = conn->call(conn->collection, kCollection, "CreateItem",
                         g_variant_new("(a{sv}@(oayays)b)", &props, wireSecret(conn->session, secret), TRUE), "(oo)");
  if (!made) return std::move(made).error();
  g_variant_unref(*made);
  return common::Ok();
}

common::Status KeyringCollection::Lock() {
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", conn->collection.c_str());
  auto locked = conn->call(kServicePath, kService, "Lock", g_variant_new("(ao)", &paths), "(aoo)");
  if (!locked) return std::move(locked).error();
  g_variant_unref(*locked);
  return common::Ok();
}

common::Status KeyringCollection::Unlock() {
  auto unlocked = conn->call(kServicePath, kInternal, "UnlockWithMasterPassword",
                             g_variant_new("(o@(oayays))", conn->collection.c_str(),
                                           wireSecret(conn->session, conn->password)),
                             nullptr);
  if (!unlocked) return std::move(unlocked).error();
  g_variant_unref(*unlocked);
  return common::Ok();
}

}  // namespace support
