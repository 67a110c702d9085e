#include "vouchctl/commands/history_command.h"

#include "notary_api/endpoint_operations.h"
#include "notary_api/task_manager.h"
#include "output/output_handler.h"

namespace vouchctl {

void History::run() {
  auto credentials = credOptions.credentials();
  APITaskManager taskManager(credentials);
  SubmissionHistory history = fetchSubmissionHistory(taskManager);
  OutputHandler output(outputOptions.format);
  if (history.history.empty()) {
    output.add("No submission history.", {}, {{"history", {}}}, Printing::printed, LustrelOutputStream::success);
    return;
  }
  std::vector<InfoRecord> records;
  for (const auto& submission : history.history)
    records.push_back({{"id", submission.id.lowercased()},
                       {"name", submission.name},
                       {"status", submission.status},
                       {"createdDate", submission.createdDate}});
  output.add("Successfully received submission history.", {}, {{"history", records}}, Printing::printed,
             LustrelOutputStream::success);
}

}  // namespace vouchctl
