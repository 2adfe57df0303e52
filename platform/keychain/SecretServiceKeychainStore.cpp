/*
 * Keeps items in the desktop's Secret Service through libsecret's blocking calls. Each public
 * method builds one Operation, which starts a deadline, connects and then searches by service and
 * account; the method goes on to act on the sorted result. Everything in that Operation shares one
 * cancellable, so the timeout covers the whole sequence and not each call. Locked items are
 * counted apart, which lets callers tell "locked" from "absent". Failures become a KeychainStatus
 * inside a KeychainStoreError.
 */
#include "platform/keychain/SecretServiceKeychainStore.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary {
namespace {

// With SECRET_SCHEMA_NONE libsecret matches the schema name as well as the attributes, so items
// stored under another schema name are not found. The entry with a null name ends the attribute
// list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      SecretServiceKeychainStore::schemaName,
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Cancels the operation's D-Bus calls from a watchdog thread once the time is up;
// libsecret's synchronous calls run their own main loop, so a GLib timer would not fire.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watchdog_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      // The predicate covers both a spurious wake-up and an operation that finished before this
      // thread began to wait.
      if (!done_cv_.wait_for(lock, timeout, [this] { return done_; })) {
        // Set before the cancel, so that a call failing because of it already finds expired()
        // true.
        expired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  // The order matters: done_ is set under the mutex so the wake-up cannot be missed, and the
  // thread is joined before the unref because it may still be using the cancellable.
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return expired_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread watchdog_;
};

// Sole owner of one C object, released with Free. It can be neither copied nor moved; secretValue
// can still return one because a temporary is constructed directly in the caller's variable.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* value) : p(value) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
  T* get() const { return p; }
};
void unrefObject(GObject* o) { g_object_unref(o); }
void unrefValue(SecretValue* v) { secret_value_unref(v); }
using OwnedError = Owned<GError, g_error_free>;
using OwnedValue = Owned<SecretValue, unrefValue>;
using OwnedTable = Owned<GHashTable, g_hash_table_unref>;

// One operation: its deadline, the service proxy and the matching items.
class Operation {
 public:
  // The clock starts here, before the connection is made: with a timeout of 5000 ms, a connection
  // and search taking 4000 ms leave 1000 ms for the rest.
  Operation(std::chrono::milliseconds timeout, const std::string& service, const std::string& account)
      : deadline_(timeout), attributes_(g_hash_table_new(g_str_hash, g_str_equal)) {
    // The table has no free functions and only borrows these pointers, so both strings must
    // outlive the Operation.
    g_hash_table_insert(attributes_.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes_.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    GError* error = nullptr;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable(), &error);
    check(service_ != nullptr, error);
  }
  ~Operation() {
    for (SecretItem* item : items_) g_object_unref(item);
    if (service_) g_object_unref(service_);
  }

  GCancellable* cancellable() const { return deadline_.cancellable(); }

  // The matching items, unlocked ones first. Locked items are listed, never unlocked.
  void search(bool loadSecrets) {
    // On return items_ holds the unlocked matches followed by the locked ones. With two unlocked
    // and one locked item, unlockedCount() is 2 and indexes 0 and 1 are usable. Meant to run once
    // per Operation, since it appends to items_.
    GError* error = nullptr;
    int flags = SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    GList* found = secret_service_search_sync(service_, schema(), attributes_.get(), SecretSearchFlags(flags),
                                              cancellable(), &error);
    check(error == nullptr, error);
    std::vector<SecretItem*> locked;
    for (GList* l = found; l; l = l->next) {
      auto item = static_cast<SecretItem*>(l->data);
      (secret_item_get_locked(item) ? locked : items_).push_back(item);
    }
    // Frees the list nodes only; the item references now belong to items_ and are dropped by the
    // destructor.
    g_list_free(found);
    lockedCount_ = locked.size();
    items_.insert(items_.end(), locked.begin(), locked.end());
  }

  const std::vector<SecretItem*>& items() const { return items_; }
  std::size_t unlockedCount() const { return items_.size() - lockedCount_; }
  std::size_t lockedCount() const { return lockedCount_; }
  SecretService* service() const { return service_; }
  GHashTable* attributes() const { return attributes_.get(); }

  // Throws the status for a failed call; `error` is consumed.
  void check(bool ok, GError* error) const {
    // Takes ownership first, so the error is freed on each path out, including the throws.
    OwnedError owned(error);
    if (ok && !error) return;
    // Comes before the error is examined, so a failure after the time is up is reported as
    // notAvailable whatever the call itself said.
    if (deadline_.expired()) KeychainStoreFailure(KeychainStatus::notAvailable);
    if (!error) KeychainStoreFailure(KeychainStatus::ioError);
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
      KeychainStoreFailure(KeychainStatus::interactionNotAllowed);
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
      KeychainStoreFailure(KeychainStatus::itemNotFound);
    // An I/O error or a service that is absent, silent or cannot be started counts as unavailable;
    // what remains becomes ioError.
    if (error->domain == G_IO_ERROR ||
        (error->domain == G_DBUS_ERROR &&
         (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
          error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT ||
          error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED)))
      KeychainStoreFailure(KeychainStatus::notAvailable);
    KeychainStoreFailure(KeychainStatus::ioError);
  }

  [[noreturn]] static void KeychainStoreFailure(std::int32_t status) {
    throw Error<KeychainStoreError>(KeychainStoreError::unexpectedStatus, std::nullopt, status);
  }

 private:
  // Declared first and so destroyed last, after the attribute table has gone.
  Deadline deadline_;
  OwnedTable attributes_;
  SecretService* service_ = nullptr;
  std::vector<SecretItem*> items_;
  std::size_t lockedCount_ = 0;
};

OwnedValue secretValue(const Bytes& data) {
  return OwnedValue(secret_value_new(reinterpret_cast<const gchar*>(data.data()), gssize(data.size()),
                                     "application/octet-stream"));
}

}  // namespace

// Overwrites an existing unlocked item in place and creates one in the default collection only
// when the search found nothing at all.
void SecretServiceKeychainStore::save(const Bytes& data, const std::string& account) const {
  Operation op(timeout_, service(), account);
  op.search(false);
  OwnedValue value = secretValue(data);
  if (op.unlockedCount() > 0) {
    GError* error = nullptr;
    op.check(secret_item_set_secret_sync(op.items()[0], value.get(), op.cancellable(), &error), error);
    // Keep one item per account: drop copies that other tools may have left behind.
    for (std::size_t i = 1; i < op.unlockedCount(); ++i) {
      error = nullptr;
      op.check(secret_item_delete_sync(op.items()[i], op.cancellable(), &error), error);
    }
    return;
  }
  // Only locked matches exist. Creating another item here would leave two for the same account, so
  // the save is refused.
  if (op.lockedCount() > 0) Operation::KeychainStoreFailure(KeychainStatus::interactionNotAllowed);

  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(op.service(), SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, op.cancellable(), &error);
  op.check(error == nullptr, error);
  if (!collection) Operation::KeychainStoreFailure(KeychainStatus::notAvailable);  // no default collection
  // Held by a guard because the locked check and the later check may throw.
  Owned<GObject, unrefObject> ownedCollection(G_OBJECT(collection));
  // Creating an item in a locked collection would bring up an unlock prompt.
  if (secret_collection_get_locked(collection))
    Operation::KeychainStoreFailure(KeychainStatus::interactionNotAllowed);
  std::string label = service() + ": " + account;
  // REPLACE makes the service overwrite an item with the same attributes, should one have appeared
  // since the search.
  SecretItem* item = secret_item_create_sync(collection, schema(), op.attributes(), label.c_str(), value.get(),
                                             SECRET_ITEM_CREATE_REPLACE, op.cancellable(), &error);
  op.check(item != nullptr, error);
  g_object_unref(item);
}

std::optional<Bytes> SecretServiceKeychainStore::load(const std::string& account) const {
  Operation op(timeout_, service(), account);
  op.search(true);
  if (op.items().empty()) return std::nullopt;
  // Matches exist but none can be read. Returning nullopt here would make the caller believe that
  // nothing was ever stored.
  if (op.unlockedCount() == 0) Operation::KeychainStoreFailure(KeychainStatus::interactionNotAllowed);
  SecretItem* item = op.items()[0];
  OwnedValue value(secret_item_get_secret(item));
  // The search may return an unlocked item without its secret, so it is requested once more for
  // this item.
  if (!value.get()) {
    GError* error = nullptr;
    op.check(secret_item_load_secret_sync(item, op.cancellable(), &error), error);
    // Direct assignment leaks nothing, as p is known to be null here.
    value.p = secret_item_get_secret(item);
  }
  if (!value.get()) throw Error<KeychainStoreError>(KeychainStoreError::invalidData);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // A null pointer with length 0 is a valid empty secret and gives empty Bytes.
  if (!bytes && length > 0) throw Error<KeychainStoreError>(KeychainStoreError::invalidData);
  return Bytes(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
}

void SecretServiceKeychainStore::deleteItem(const std::string& account) const {
  Operation op(timeout_, service(), account);
  op.search(false);
  // Tested before the loop, so one locked match means that nothing is deleted, rather than only
  // some of the copies.
  if (op.lockedCount() > 0) Operation::KeychainStoreFailure(KeychainStatus::interactionNotAllowed);
  for (SecretItem* item : op.items()) {
    GError* error = nullptr;
    gboolean ok = secret_item_delete_sync(item, op.cancellable(), &error);
    if (!ok && error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
      // This path skips check(), which would otherwise have freed the error.
      g_error_free(error);
      continue;  // deleted meanwhile: done all the same
    }
    op.check(ok, error);
  }
}

}  // namespace tessary
