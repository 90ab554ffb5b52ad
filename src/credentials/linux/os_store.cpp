// The Secret Service (the desktop keyring, reached over the D-Bus session
// bus) as the system's credential store. Each secret is one item in the
// default collection with the attributes service = "Zevrin Connect" and
// account = the account text.
//
// Every call runs libsecret's asynchronous operations on a main context that
// the calling thread makes and iterates itself, with a deadline: a bus that
// is missing fails at once, and a keyring that never answers is cut short by
// cancelling the operation. A locked collection is reported as a failure; the
// user is never prompted from here.
#include <libsecret/secret.h>

#include <chrono>
#include <string>

#include "credentials/store.h"

namespace credentials {
namespace {

using Clock = std::chrono::steady_clock;

// How long one operation may take in all. The keyring answers in milliseconds
// when it works; this only bounds a keyring that hangs.
constexpr auto kCallBudget = std::chrono::seconds(4);
// How long a cancelled operation is given to finish before the caller stops
// waiting for it.
constexpr auto kCancelGrace = std::chrono::seconds(1);

const SecretSchema kSchema = {
    "com.zevrin.Connect.Secret",
    // Items saved by other programs under the same service and account (for
    // example with secret-tool) are the same secret.
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr const char* kSaveFailed = "could not save the secret in the operating system credential store";
constexpr const char* kReadFailed = "could not read the operating system credential store";
constexpr const char* kDeleteFailed = "could not delete the secret from the operating system credential store";

// Where an asynchronous operation leaves its result. Allocated on the heap:
// when the caller stops waiting, the operation may still hold it.
struct Pending {
  GAsyncResult* result = nullptr;
};

void onReady(GObject*, GAsyncResult* res, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(res));
}

gboolean noop(gpointer) { return G_SOURCE_REMOVE; }

// One bounded call: a main context pushed as the thread's default for the
// call's lifetime, a cancellable, and the deadline.
class Call {
 public:
  Call() : ctx(g_main_context_new()), cancellable(g_cancellable_new()), deadline(Clock::now() + kCallBudget) {
    g_main_context_push_thread_default(ctx);
  }
  ~Call() {
    // Objects made during the call (item proxies) queue the release of their
    // signal subscriptions on this context when they are freed; run those
    // before the context goes, or they are never run.
    for (int i = 0; i < 1000 && g_main_context_pending(ctx); ++i) g_main_context_iteration(ctx, FALSE);
    g_main_context_pop_thread_default(ctx);
    g_object_unref(cancellable);
    g_main_context_unref(ctx);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* Cancellable() const { return cancellable; }

  // Iterates the context until the operation that was given p completes.
  // Returns its result (owned by the caller), or nullptr when it did not
  // complete even after being cancelled at the deadline; p is then left to
  // the operation.
  GAsyncResult* Await(Pending* p) {
    Clock::time_point giveUp {};
    while (p->result == nullptr) {
      auto now = Clock::now();
      if (!g_cancellable_is_cancelled(cancellable) && now >= deadline) {
        g_cancellable_cancel(cancellable);
        giveUp = now + kCancelGrace;
      }
      if (g_cancellable_is_cancelled(cancellable) && now >= giveUp) return nullptr;
      Clock::time_point mark = g_cancellable_is_cancelled(cancellable) ? giveUp : deadline;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(mark - now).count();
      GSource* timer = g_timeout_source_new(static_cast<guint>(ms > 0 ? ms : 0));
      g_source_set_callback(timer, noop, nullptr, nullptr);
      g_source_attach(timer, ctx);
      g_main_context_iteration(ctx, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    GAsyncResult* res = p->result;
    delete p;
    return res;
  }

 private:
  GMainContext* ctx;
  GCancellable* cancellable;
  Clock::time_point deadline;
};

// Runs start(cancellable, callback, data), waits, and hands the result to
// finish(result, &error). Returns false when the wait was given up.
template <class Start, class Finish>
bool run(Call& call, Start start, Finish finish) {
  auto* p = new Pending;
  start(call.Cancellable(), onReady, p);
  GAsyncResult* res = call.Await(p);
  if (res == nullptr) return false;
  finish(res);
  g_object_unref(res);
  return true;
}

// The Secret Service with an open session for moving secrets, or nullptr.
SecretService* getService(Call& call) {
  SecretService* service = nullptr;
  bool done = run(
      call,
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, d);
      },
      [&](GAsyncResult* res) {
        GError* err = nullptr;
        service = secret_service_get_finish(res, &err);
        if (err != nullptr) g_error_free(err);
      });
  (void)done;
  return service;
}

GHashTable* attributesFor(std::string_view account) {
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("service"), g_strndup(kServiceName.data(), kServiceName.size()));
  g_hash_table_insert(attrs, g_strdup("account"), g_strndup(account.data(), account.size()));
  return attrs;
}

// The default collection when it exists and is unlocked. Storing into a
// locked (or missing) default collection would make the keyring ask the user.
bool defaultCollectionOpen(Call& call, SecretService* service) {
  SecretCollection* collection = nullptr;
  bool done = run(
      call,
      [service](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
      },
      [&](GAsyncResult* res) {
        GError* err = nullptr;
        collection = secret_collection_for_alias_finish(res, &err);
        if (err != nullptr) g_error_free(err);
      });
  if (!done || collection == nullptr) return false;
  bool open = !secret_collection_get_locked(collection);
  g_object_unref(collection);
  return open;
}

// Every item saved for the account, locked ones included (they are listed,
// not unlocked: unlocking would prompt). False when the search failed.
bool search(Call& call, SecretService* service, std::string_view account, SecretSearchFlags extra, GList*& items) {
  GHashTable* attrs = attributesFor(account);
  bool ok = false;
  run(
      call,
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_search(service, &kSchema, attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | extra), c,
                              cb, d);
      },
      [&](GAsyncResult* res) {
        GError* err = nullptr;
        items = secret_service_search_finish(service, res, &err);
        ok = err == nullptr;
        if (err != nullptr) g_error_free(err);
      });
  g_hash_table_unref(attrs);
  return ok;
}

struct Matches {
  bool locked = false;
  bool unlocked = false;
};

Matches matches(GList* items) {
  Matches m;
  for (GList* l = items; l != nullptr; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) {
      m.locked = true;
    } else {
      m.unlocked = true;
    }
  }
  return m;
}

class OSStore final : public Store {
 public:
  common::Status Set(std::string_view account, std::string_view secret) override {
    if (account.empty()) return common::Error("credential account is required");
    if (secret.empty()) return common::Error("refusing to store an empty secret");
    if (secret.size() > kMaxSecretBytes) return common::Error(kSaveFailed);

    Call call;
    SecretService* service = getService(call);
    if (service == nullptr) return common::Error(kSaveFailed);
    bool saved = false;
    if (defaultCollectionOpen(call, service)) {
      GHashTable* attrs = attributesFor(account);
      std::string label = std::string(kServiceName) + ": " + std::string(account);
      // libsecret copies the bytes into memory it wipes when freed.
      SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
      run(
          call,
          [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_store(service, &kSchema, attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value, c, cb, d);
          },
          [&](GAsyncResult* res) {
            GError* err = nullptr;
            saved = secret_service_store_finish(service, res, &err);
            if (err != nullptr) {
              saved = false;
              g_error_free(err);
            }
          });
      secret_value_unref(value);
      g_hash_table_unref(attrs);
    }
    g_object_unref(service);
    if (!saved) return common::Error(kSaveFailed);
    return common::Ok();
  }

  common::Result<std::string> Get(std::string_view account) override {
    Call call;
    SecretService* service = getService(call);
    if (service == nullptr) return common::Error(kReadFailed);
    GList* items = nullptr;
    bool failed = !search(call, service, account, SECRET_SEARCH_LOAD_SECRETS, items);
    g_object_unref(service);
    if (failed) return common::Error(kReadFailed);

    common::Result<std::string> out = NotFound();
    bool sawLocked = false;
    bool sawUnlocked = false;
    for (GList* l = items; l != nullptr; l = l->next) {
      SecretItem* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        sawLocked = true;
        continue;
      }
      sawUnlocked = true;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) {
        out = common::Error(kReadFailed);
        break;
      }
      gsize len = 0;
      const gchar* bytes = secret_value_get(value, &len);
      if (len > 0) out = std::string(bytes, len);
      secret_value_unref(value);
      break;
    }
    if (sawLocked && !sawUnlocked) {
      // Only locked copies exist: the secret may be there, but cannot be read.
      out = common::Error(kReadFailed);
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  common::Result<bool> Has(std::string_view account) override {
    Call call;
    SecretService* service = getService(call);
    if (service == nullptr) return common::Error(kReadFailed);
    GList* items = nullptr;
    // Only the items' attributes and lock state come over the bus, never a
    // secret: the connections screen asks this for every profile each second.
    bool found = search(call, service, account, SECRET_SEARCH_NONE, items);
    g_object_unref(service);
    if (!found) return common::Error(kReadFailed);
    Matches m = matches(items);
    g_list_free_full(items, g_object_unref);
    if (m.locked && !m.unlocked) return common::Error(kReadFailed);
    return m.unlocked;
  }

  common::Status Delete(std::string_view account) override {
    Call call;
    SecretService* service = getService(call);
    if (service == nullptr) return common::Error(kDeleteFailed);
    GList* items = nullptr;
    bool found = search(call, service, account, SECRET_SEARCH_NONE, items);
    Matches m = matches(items);
    g_list_free_full(items, g_object_unref);
    // The Secret Service deletes only unlocked items and is silent about the
    // rest; a secret in a locked collection would outlive a delete that
    // reported success, and be used again by the next connect.
    if (!found || m.locked) {
      g_object_unref(service);
      if (m.locked) return common::Error::Typed(LockedError{}, kDeleteFailed);
      return common::Error(kDeleteFailed);
    }
    bool failed = false;
    if (m.unlocked) {
      GHashTable* attrs = attributesFor(account);
      failed = true;
      run(
          call,
          [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_clear(service, &kSchema, attrs, c, cb, d);
          },
          [&](GAsyncResult* res) {
            GError* err = nullptr;
            // FALSE without an error means nothing matched any more.
            (void)secret_service_clear_finish(service, res, &err);
            failed = err != nullptr;
            if (err != nullptr) g_error_free(err);
          });
      g_hash_table_unref(attrs);
    }
    g_object_unref(service);
    if (failed) return common::Error(kDeleteFailed);
    return common::Ok();
  }
};

}  // namespace

std::shared_ptr<Store> NewOSStore() { return std::make_shared<OSStore>(); }

}  // namespace credentials
