// The default keychain: the user's Secret Service (gnome-keyring, KeePassXC...)
// through libsecret. Nothing here may prompt or wait for a user: searches do
// not unlock, and a missing bus or service is reported at once.
//
// The Secret Service has no transactions, so two runs that save one profile
// at once could each find no item and each add one. Our writers take turns
// under an advisory lock of the user's, an add removes any other item with
// the same attributes, and each write removes the items it supersedes only
// after the new data is stored, so one item per profile remains.

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "keychain/keychain.h"
#include "sys/file_io.h"
#include "sys/lock_file.h"

namespace vouchctl::platform {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr int kBusCallTimeoutMs = 5000;
constexpr const char* kGenericPasswordClass = "genericPassword";
// Long enough for another run's save, short enough that a forgotten lock ends in an error.
constexpr std::chrono::seconds kWriterLockPatience{30};

template <typename T> struct GObjectPtr {
  T* object = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* o) : object(o) {}
  ~GObjectPtr() {
    if (object)
      g_object_unref(object);
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  GObjectPtr(GObjectPtr&& other) noexcept : object(other.object) { other.object = nullptr; }
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    std::swap(object, other.object);
    return *this;
  }
  T* get() const { return object; }
  explicit operator bool() const { return object != nullptr; }
};

struct GErrorPtr {
  GError* error = nullptr;
  ~GErrorPtr() {
    if (error)
      g_error_free(error);
  }
  GError** out() { return &error; }
  std::string message() const { return error && error->message ? error->message : "unknown error"; }
};

struct HashTable {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~HashTable() { g_hash_table_unref(table); }
  HashTable() = default;
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;
  void set(const std::string& key, const std::string& value) {
    g_hash_table_replace(table, g_strdup(key.c_str()), g_strdup(value.c_str()));
  }
};

// The attributes that name a generic-password item: those a search matches and an item is stored with.
void setItemAttributes(HashTable& attributes, const KeychainQuery& item) {
  attributes.set("class", kGenericPasswordClass);
  attributes.set("label", item.label);
  attributes.set("account", item.account);
  if (item.service)
    attributes.set("service", *item.service);
}

struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  ItemList(ItemList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// An absolute directory named by an environment variable.
std::optional<std::filesystem::path> directoryFromEnvironment(const char* name, const char* below = nullptr) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/')
    return std::nullopt;
  std::filesystem::path directory(value);
  return below ? directory / below : directory;
}

// The lock that makes this user's writers to the Secret Service take turns,
// in the first of its places whose directory can be made:
// $XDG_RUNTIME_DIR/vouchctl, else ${XDG_CACHE_HOME:-$HOME/.cache}/vouchctl.
// A lock file that cannot be used, or no place at all, is an error and never a
// write without the lock, which could leave two items for one profile.
KeychainAnswer<LockFile> takeWriterLock() {
  struct Place {
    const char* name;
    std::optional<std::filesystem::path> base;
    const char* unset;
  };
  auto cache = directoryFromEnvironment("XDG_CACHE_HOME");
  if (!cache)
    cache = directoryFromEnvironment("HOME", ".cache");
  const Place places[] = {
      {"$XDG_RUNTIME_DIR/vouchctl", directoryFromEnvironment("XDG_RUNTIME_DIR"), "XDG_RUNTIME_DIR is not set"},
      {"${XDG_CACHE_HOME:-$HOME/.cache}/vouchctl", cache, "neither XDG_CACHE_HOME nor HOME is set"},
  };
  std::string unusable;
  for (const Place& place : places) {
    if (!unusable.empty())
      unusable += " and ";
    unusable += place.name;
    if (!place.base) {
      unusable += std::string(" (") + place.unset + ")";
      continue;
    }
    std::error_code ignored;
    std::filesystem::create_directories(*place.base, ignored);
    std::filesystem::path directory = *place.base / "vouchctl";
    if (::mkdir(directory.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      int error = errno;
      unusable += " (cannot create " + directory.string() + ": " + std::strerror(error) + ")";
      continue;
    }
    if (std::error_code error; !std::filesystem::is_directory(directory, error)) {
      unusable += " (" + directory.string() + " is not a directory)";
      continue;
    }
    std::filesystem::path path = directory / "secret-service.lock";
    try {
      return LockFile(path, kWriterLockPatience, [&path] {
        writeAll(STDERR_FILENO, "Waiting for the lock file " + path.string() +
                                    ": another process is saving to the Secret Service (at most " +
                                    std::to_string(kWriterLockPatience.count()) + " seconds).\n");
      });
    } catch (const FileError& error) {
      return KeychainResult{keychain_status::ioError, error.what()};
    }
  }
  return KeychainResult{keychain_status::ioError,
                        "nowhere to put the lock file that makes saves to the Secret Service take turns: " + unusable};
}

// Whether the session bus's socket is where it is looked for without an address.
bool runtimeDirectoryBus() {
  auto directory = directoryFromEnvironment("XDG_RUNTIME_DIR");
  struct stat info {};
  return directory && ::stat((*directory / "bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::string objectPath(gpointer proxy) {
  const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy));
  return path ? path : "";
}

std::optional<std::string> attribute(SecretItem* item, const char* name) {
  GHashTable* attributes = secret_item_get_attributes(item);
  if (!attributes)
    return std::nullopt;
  std::optional<std::string> value;
  if (auto* text = static_cast<const char*>(g_hash_table_lookup(attributes, name)))
    value = text;
  g_hash_table_unref(attributes);
  return value;
}

// Whether the name is owned or can be started by D-Bus activation.
bool busNameReachable(GDBusConnection* connection, const char* name, std::string& failure) {
  GErrorPtr error;
  GVariant* owned =
      g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, error.out());
  if (!owned) {
    failure = "the D-Bus session bus does not answer (" + error.message() + ")";
    return false;
  }
  gboolean hasOwner = FALSE;
  g_variant_get(owned, "(b)", &hasOwner);
  g_variant_unref(owned);
  if (hasOwner)
    return true;

  GErrorPtr listError;
  GVariant* activatable = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames",
      nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, listError.out());
  bool found = false;
  if (activatable) {
    GVariantIter* names = nullptr;
    g_variant_get(activatable, "(as)", &names);
    const char* entry = nullptr;
    while (g_variant_iter_next(names, "&s", &entry))
      if (std::strcmp(entry, name) == 0)
        found = true;
    g_variant_iter_free(names);
    g_variant_unref(activatable);
  }
  if (!found)
    failure = "no Secret Service (" + std::string(name) + ") is running on the D-Bus session bus";
  return found;
}

class SecretServiceKeychain final : public Keychain {
public:
  KeychainAnswer<unsigned> status() override {
    KeychainAnswer<GObjectPtr<SecretCollection>> collection = defaultCollection();
    if (!collection.ok())
      return collection.result;
    unsigned bits = 0;
    if (!secret_collection_get_locked(collection.value->get()))
      bits = keychain_status_bits::unlocked | keychain_status_bits::readable | keychain_status_bits::writable;
    return bits;
  }

  KeychainAnswer<std::string> path() override {
    KeychainAnswer<GObjectPtr<SecretCollection>> collection = defaultCollection();
    if (!collection.ok())
      return collection.result;
    const char* objectPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.value->get()));
    return std::string(objectPath ? objectPath : "");
  }

  KeychainAnswer<KeychainItem> copyMatching(const KeychainQuery& query) override {
    KeychainAnswer<ItemList> items = search(query, SECRET_SEARCH_LOAD_SECRETS);
    if (!items.ok())
      return items.result;
    auto* found = static_cast<SecretItem*>(items.value->list->data);
    if (secret_item_get_locked(found))
      return KeychainResult{keychain_status::interactionNotAllowed, "the item is locked"};
    KeychainItem item;
    gchar* label = secret_item_get_label(found);
    item.label = label ? label : "";
    g_free(label);
    item.account = attribute(found, "account").value_or("");
    item.service = attribute(found, "service");
    item.synchronizable = attribute(found, "synchronizable") == "true";
    if (SecretValue* value = secret_item_get_secret(found)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      item.data = std::string(bytes, length);
      secret_value_unref(value);
    }
    return item;
  }

  KeychainResult update(const KeychainQuery& query, const KeychainUpdate& update,
                        const std::optional<KeychainQuery>& superseded) override {
    KeychainAnswer<LockFile> lock = takeWriterLock();
    if (!lock.ok())
      return lock.result;
    KeychainAnswer<ItemList> items = search(query, SECRET_SEARCH_ALL);
    if (!items.ok())
      return items.result;
    for (GList* entry = items.value->list; entry; entry = entry->next) {
      auto* item = static_cast<SecretItem*>(entry->data);
      if (secret_item_get_locked(item))
        return {keychain_status::interactionNotAllowed, "the item is locked"};
      SecretValue* value =
          secret_value_new(update.data.data(), static_cast<gssize>(update.data.size()), "application/octet-stream");
      GErrorPtr error;
      gboolean stored = secret_item_set_secret_sync(item, value, nullptr, error.out());
      secret_value_unref(value);
      if (!stored)
        return {keychain_status::ioError, "the Secret Service refused the update (" + error.message() + ")"};
      if (update.synchronizable) {
        GHashTable* attributes = secret_item_get_attributes(item);
        g_hash_table_replace(attributes, g_strdup("synchronizable"),
                             g_strdup(*update.synchronizable ? "true" : "false"));
        GErrorPtr attributeError;
        gboolean changed = secret_item_set_attributes_sync(item, nullptr, attributes, nullptr, attributeError.out());
        g_hash_table_unref(attributes);
        if (!changed)
          return {keychain_status::ioError, "the Secret Service refused the update (" + attributeError.message() + ")"};
      }
    }
    if (query.service)
      removeOthers(query, objectPath(items.value->list->data));
    return removeSuperseded(superseded);
  }

  KeychainResult add(const KeychainItem& item, const std::optional<KeychainQuery>& superseded) override {
    KeychainAnswer<LockFile> lock = takeWriterLock();
    if (!lock.ok())
      return lock.result;
    KeychainAnswer<GObjectPtr<SecretCollection>> collection = defaultCollection();
    if (!collection.ok())
      return collection.result;
    if (secret_collection_get_locked(collection.value->get()))
      return {keychain_status::interactionNotAllowed, "the default collection is locked"};
    HashTable attributes;
    setItemAttributes(attributes, {item.label, item.account, item.service});
    if (item.synchronizable)
      attributes.set("synchronizable", "true");
    std::string data = item.data.value_or("");
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
    GErrorPtr error;
    SecretItem* created =
        secret_item_create_sync(collection.value->get(), nullptr, attributes.table, item.label.c_str(), value,
                                SECRET_ITEM_CREATE_NONE, nullptr, error.out());
    secret_value_unref(value);
    if (!created)
      return {keychain_status::ioError, "the Secret Service refused the new item (" + error.message() + ")"};
    std::string createdPath = objectPath(created);
    g_object_unref(created);
    // Another writer may have added the same item between our search and this
    // add; the newest holds what the user saved last.
    if (item.service)
      removeOthers(KeychainQuery{item.label, item.account, item.service}, createdPath);
    return removeSuperseded(superseded);
  }

private:
  KeychainResult connect() {
    if (service_)
      return {};
    // Without an address, GLib connects to $XDG_RUNTIME_DIR/bus as other
    // clients of the session bus do; only with neither is there no bus.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if ((!address || !*address) && !runtimeDirectoryBus())
      return {keychain_status::notAvailable, "no D-Bus session bus to reach the Secret Service "
                                             "(DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus does "
                                             "not exist)"};
    GErrorPtr busError;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, busError.out()));
    if (!bus)
      return {keychain_status::notAvailable, "cannot connect to the D-Bus session bus (" + busError.message() + ")"};
    std::string failure;
    if (!busNameReachable(bus.get(), kSecretsBusName, failure))
      return {keychain_status::notAvailable, failure};
    GErrorPtr error;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
    if (!service)
      return {keychain_status::notAvailable, "cannot open the Secret Service (" + error.message() + ")"};
    service_ = GObjectPtr<SecretService>(service);
    return {};
  }

  // Connects first when needed.
  KeychainAnswer<GObjectPtr<SecretCollection>> defaultCollection() {
    KeychainResult connected = connect();
    if (!connected.ok())
      return connected;
    GErrorPtr error;
    SecretCollection* found = secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_NONE, nullptr, error.out());
    if (!found) {
      if (error.error)
        return KeychainResult{keychain_status::notAvailable,
                              "the Secret Service cannot name its default collection (" + error.message() + ")"};
      return KeychainResult{keychain_status::noDefaultKeychain, "the Secret Service has no default collection"};
    }
    return GObjectPtr<SecretCollection>(found);
  }

  // Removes the items that match `query` other than the one at `keep`, where
  // the Secret Service lets us; a duplicate that stays is still a valid copy.
  void removeOthers(const KeychainQuery& query, const std::string& keep) {
    KeychainAnswer<ItemList> items = search(query, SECRET_SEARCH_ALL);
    if (!items.ok())
      return;
    for (GList* entry = items.value->list; entry; entry = entry->next) {
      auto* other = static_cast<SecretItem*>(entry->data);
      if (objectPath(other) == keep || secret_item_get_locked(other))
        continue;
      GErrorPtr ignored;
      secret_item_delete_sync(other, nullptr, ignored.out());
    }
  }

  // Removes every item that matches `superseded`. Called once the item that
  // replaces them is stored, so a failure here never leaves the profile empty.
  KeychainResult removeSuperseded(const std::optional<KeychainQuery>& superseded) {
    if (!superseded)
      return {};
    KeychainAnswer<ItemList> items = search(*superseded, SECRET_SEARCH_ALL);
    if (items.result.code == keychain_status::itemNotFound)
      return {};
    if (!items.ok())
      return items.result;
    for (GList* entry = items.value->list; entry; entry = entry->next) {
      GErrorPtr error;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(entry->data), nullptr, error.out()))
        return {keychain_status::ioError, "the new item is saved, but the Secret Service refused to remove the " +
                                              superseded->service.value_or("") + " item that it replaces (" +
                                              error.message() + ")"};
    }
    return {};
  }

  KeychainAnswer<ItemList> search(const KeychainQuery& query, int flags) {
    KeychainResult result = connect();
    if (!result.ok())
      return result;
    HashTable attributes;
    setItemAttributes(attributes, query);
    GErrorPtr error;
    ItemList items;
    items.list = secret_service_search_sync(service_.get(), nullptr, attributes.table,
                                            static_cast<SecretSearchFlags>(flags), nullptr, error.out());
    if (error.error)
      return KeychainResult{keychain_status::ioError, "the Secret Service search failed (" + error.message() + ")"};
    if (!items.list)
      return KeychainResult{keychain_status::itemNotFound, ""};
    return items;
  }

  GObjectPtr<SecretService> service_;
};

}  // namespace

KeychainAnswer<std::shared_ptr<Keychain>> defaultKeychain() {
  return std::shared_ptr<Keychain>(std::make_shared<SecretServiceKeychain>());
}

}  // namespace vouchctl::platform
