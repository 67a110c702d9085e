/*
 * Delivers named notifications synchronously, on the posting thread, to the handlers registered
 * under that name. The center's list and the Observation share each entry; post copies the
 * matching ones under mutex_ and calls them after releasing it. An entry's callMutex and removed
 * flag then settle a race between post and reset.
 */
#include "util/notification_center.h"

#include <algorithm>

namespace vouchctl::platform {

struct NotificationCenter::Observation::Entry {
  std::string name;
  Handler handler;
  // Held while the handler runs; recursive so that a handler may post again.
  std::recursive_mutex callMutex;
  bool removed = false;
};

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    // Unregisters the observation held so far, which would otherwise stay in the center's list
    // with no owner to remove it.
    reset();
    center_ = other.center_;
    entry_ = std::move(other.entry_);
  }
  return *this;
}

NotificationCenter::Observation::~Observation() { reset(); }

void NotificationCenter::Observation::reset() {
  if (!entry_)
    return;
  std::shared_ptr<Entry> entry = std::move(entry_);
  {
    std::lock_guard lock(center_->mutex_);
    auto& entries = center_->entries_;
    entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
  }
  // Waits for a handler running on another thread to finish; a handler that resets its own
  // observation passes straight through, the mutex being recursive.
  std::lock_guard call(entry->callMutex);
  entry->removed = true;
}

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Observation NotificationCenter::addObserver(std::string name, Handler handler) {
  auto entry = std::make_shared<Observation::Entry>();
  entry->name = std::move(name);
  entry->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
  return Observation(this, entry);
}

void NotificationCenter::post(const std::string& name, std::any object) {
  std::vector<std::shared_ptr<Observation::Entry>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (entry->name == name)
        targets.push_back(entry);
  }
  Notification notification{name, std::move(object)};
  for (const auto& entry : targets) {
    std::lock_guard call(entry->callMutex);
    // The entry may have been reset after the copy was taken.
    if (!entry->removed)
      entry->handler(notification);
  }
}

}  // namespace vouchctl::platform
