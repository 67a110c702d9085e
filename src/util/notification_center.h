#pragma once
// In-process notifications: a post runs every handler registered for its
// name synchronously, on the posting thread, before it returns.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vouchctl::platform {

struct Notification {
  std::string name;
  std::any object;
};

class NotificationCenter {
public:
  using Handler = std::function<void(const Notification&)>;

  // Keeps a handler registered for as long as it lives. Destroying it waits
  // for a delivery to that handler running on another thread to finish.
  class Observation {
  public:
    Observation() = default;
    Observation(Observation&&) noexcept = default;
    Observation& operator=(Observation&&) noexcept;
    ~Observation();
    void reset();

  private:
    friend class NotificationCenter;
    struct Entry;
    Observation(NotificationCenter* center, std::shared_ptr<Entry> entry) : center_(center), entry_(std::move(entry)) {}
    NotificationCenter* center_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  static NotificationCenter& defaultCenter();

  [[nodiscard]] Observation addObserver(std::string name, Handler handler);
  void post(const std::string& name, std::any object = {});

private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Observation::Entry>> entries_;
};

}  // namespace vouchctl::platform
