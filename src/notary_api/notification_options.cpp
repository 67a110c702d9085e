/*
 * Logs a warning for a webhook URL in which no link is found and keeps it unchanged; an absent URL
 * passes silently.
 */
#include "notary_api/notification_options.h"

#include "output/lustrel_logger.h"
#include "util/link_detector.h"

namespace vouchctl {

void NotificationOptions::validate() {
  if (!webhookURL)
    return;
  if (platform::containsLink(*webhookURL))
    return;
  loggers::main().warning("The provided webhook '" + *webhookURL +
                          "' did not pass basic URL validation and may have unexpected results.");
}

}  // namespace vouchctl
