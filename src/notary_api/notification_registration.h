#pragma once
// The entries of a new submission's "notifications" list.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vouchctl {

enum class NotificationChannel { webhook, email, brq };

std::string rawValue(NotificationChannel channel);
// Exactly "webhook", "email" or "brq".
std::optional<NotificationChannel> notificationChannel(std::string_view raw);

class NotificationRegistration {
public:
  explicit NotificationRegistration(NotificationChannel channel) : channel(channel) {}
  virtual ~NotificationRegistration() = default;
  // The registration as a JSON object ({"channel": ...} for the base).
  virtual nlohmann::ordered_json encode() const;
  virtual std::string description() const;

  NotificationChannel channel;
};

class WebhookRegistration final : public NotificationRegistration {
public:
  WebhookRegistration(std::string target, std::optional<std::string> identifier = std::nullopt)
      : NotificationRegistration(NotificationChannel::webhook), target(std::move(target)),
        identifier(std::move(identifier)) {}
  // "target", "identifier" only when present, then "channel".
  nlohmann::ordered_json encode() const override;
  std::string description() const override;

  std::string target;  // the webhook URL as given, not parsed
  std::optional<std::string> identifier;
};

}  // namespace vouchctl
