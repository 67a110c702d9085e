/*
 * Decides from a task's stored result alone whether its failure may be temporary; attempt counts
 * are not consulted here. An error must pass both a filter on its case and the status list, while
 * a successful reply is judged by a statusCode entry in its dictionary.
 */
#include "notary_api/notary_api_task.h"

#include <algorithm>

#include "output/lustrel_logger.h"

namespace vouchctl {

namespace {

bool isRetriableStatus(long status) {
  return std::find(std::begin(retriableStatusCodes), std::end(retriableStatusCodes), status) !=
         std::end(retriableStatusCodes);
}

}  // namespace

bool NotaryAPITask::isRetriable(const NotaryAPITask& task) {
  if (!task.result)
    return false;
  std::string prefix = "Task with ID " + std::to_string(task.id);
  const auto& logger = loggers::taskmanager();
  if (!task.result->isSuccess()) {
    const NotaryAPIError& error = task.result->error();
    using Case = NotaryAPIError::Case;
    // The case alone is not enough: unknownError with status 429 goes on to return true, but with
    // 418 it stops at the status check.
    switch (error.errorCase()) {
    case Case::HTTPError:
    case Case::internalError:
    case Case::badGateway:
    case Case::gatewayTimeout:
    case Case::unknownError: break;
    default: return false;
    }
    // A missing status becomes 0, which is not in the list, so a transport failure without a reply
    // is not retriable.
    long status = error.statusCode().value_or(0);
    if (!isRetriableStatus(status))
      return false;
    switch (error.errorCase()) {
    case Case::internalError:
      logger.debug(prefix + " has returned a possibly temporary internal error response.");
      break;
    case Case::badGateway: logger.debug(prefix + " has returned a possibly temporary bad gateway response."); break;
    case Case::gatewayTimeout:
      logger.debug(prefix + " has returned a possibly temporary gateway timeout response.");
      break;
    default: logger.debug(prefix + " has returned a possibly temporary " + std::to_string(status) + "."); break;
    }
    return true;
  }
  const auto& dictionary = task.result->dictionary();
  if (dictionary.empty())
    return false;
  // Only a JSON integer counts: 503 is retriable, while the string "503" is not.
  auto found = dictionary.find("statusCode");
  if (found == dictionary.end() || !found->is_number_integer())
    return false;
  long status = found->get<long>();
  if (!isRetriableStatus(status))
    return false;
  logger.debug(prefix + " has returned a possibly temporary " + std::to_string(status) + ".");
  return true;
}

}  // namespace vouchctl
