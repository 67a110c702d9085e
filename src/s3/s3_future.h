#pragma once
// The result of an S3 client operation: the caller blocks in wait() until the
// client's event-loop thread has completed it.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace vouchctl::platform::s3 {

template <typename T> class Promise;

template <typename T> class Future {
public:
  // Blocks until the operation has completed; returns its value or throws its error.
  T wait() const {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->done; });
    if (state_->error)
      std::rethrow_exception(state_->error);
    return *state_->value;
  }
  bool isReady() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

private:
  friend class Promise<T>;
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  explicit Future(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The completing side; only the first completion counts.
template <typename T> class Promise {
public:
  Promise() : state_(std::make_shared<typename Future<T>::State>()) {}
  Future<T> future() const { return Future<T>(state_); }
  void setValue(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->done)
      return;
    state_->value = std::move(value);
    state_->done = true;
    state_->ready.notify_all();
  }
  void setError(std::exception_ptr error) const {
    std::lock_guard lock(state_->mutex);
    if (state_->done)
      return;
    state_->error = std::move(error);
    state_->done = true;
    state_->ready.notify_all();
  }

private:
  std::shared_ptr<typename Future<T>::State> state_;
};

}  // namespace vouchctl::platform::s3
