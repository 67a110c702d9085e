/*
 * Converts channels to and from their strings and encodes registrations as JSON. The ordered JSON
 * type keeps insertion order, so the order of assignments in each encode() is the order of the
 * output.
 */
#include "notary_api/notification_registration.h"

namespace vouchctl {

std::string rawValue(NotificationChannel channel) {
  switch (channel) {
  case NotificationChannel::webhook: return "webhook";
  case NotificationChannel::email: return "email";
  case NotificationChannel::brq: break;
  }
  return "brq";
}

std::optional<NotificationChannel> notificationChannel(std::string_view raw) {
  // Comparing through rawValue() keeps both directions in step, but a new channel must also join
  // this list. Case matters: "Email" gives nothing.
  for (auto channel : {NotificationChannel::webhook, NotificationChannel::email, NotificationChannel::brq})
    if (rawValue(channel) == raw)
      return channel;
  return std::nullopt;
}

nlohmann::ordered_json NotificationRegistration::encode() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["channel"] = rawValue(channel);
  return object;
}

std::string NotificationRegistration::description() const {
  return "NotificationRegistration(channel: " + rawValue(channel) + ")";
}

nlohmann::ordered_json WebhookRegistration::encode() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["target"] = target;
  // Without an identifier the key is left out, not written as null.
  if (identifier)
    object["identifier"] = *identifier;
  object["channel"] = rawValue(channel);
  return object;
}

std::string WebhookRegistration::description() const { return "WebookRegistration(target: \"" + target + "\")"; }

}  // namespace vouchctl
