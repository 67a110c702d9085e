#pragma once
// A scope with an enter step and an exit step that always runs.

#include <exception>

namespace vouchctl {

// enter() prepares the resource and may throw; exit(error) releases it and
// rethrows `error` when one is given.
template <typename T>
concept ContextManager = requires(T& context, std::exception_ptr error) {
  context.enter();
  context.exit(error);
};

// Runs enter(), then `body(context)`, then exit() with the error that ended
// the scope (or none). Throws only what exit() throws.
template <ContextManager Context, typename Body> void withContext(Context& context, Body&& body) {
  try {
    context.enter();
  } catch (...) {
    context.exit(std::current_exception());
    return;
  }
  std::exception_ptr failure;
  try {
    body(context);
  } catch (...) {
    failure = std::current_exception();
  }
  context.exit(failure);
}

}  // namespace vouchctl
