#include "vouchctl/cli_options/option_groups.h"

namespace vouchctl {

void GlobalOptions::validate() {}
void OutputOptions::validate() {}
void NotificationOptions::validate() {}
void PortelloOptions::validate() {}
void AppSpecificPasswordOptions::validate() {}
void KeychainOptions::validate() {}
int PortelloOptions::providedCount() const { return !!prtKeyPath + !!prtKeyId + !!prtIssuerId; }
int AppSpecificPasswordOptions::providedCount() const { return !!corvaneId + !!password + !!teamId; }

}  // namespace vouchctl
