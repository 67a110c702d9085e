// A reply of the notary web API from raw bytes: the first byte picks the HTTP
// status (or no reply at all), the rest is the body. The reply mapping, every
// reply model and every error text either work or fail with the program's own
// errors.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/url_request.h"
#include "net/url_session.h"
#include "notary_api/api_responses.h"
#include "notary_api/notary_api.h"
#include "notary_api/submission_state.h"
#include "util/error.h"

namespace {

constexpr long statuses[] = {200, 400, 401, 403, 404, 429, 500, 502, 503, 504, 201, 302, 0, 999};

// Only the program's own Error is absorbed, and its texts are built to exercise them too; any
// other exception escapes and ends the run as a crash.
template <typename Decode> void decode(Decode decode) {
  try {
    decode();
  } catch (const vouchctl::Error& error) {
    error.description();
    error.recoverySuggestion();
  }
}

// Each model gets its own decode call, so one that rejects the dictionary doesn't keep the rest
// from running.
void decodeEveryModel(const nlohmann::json& dictionary) {
  decode([&] { vouchctl::NewSubmission::fromDictionary(dictionary); });
  decode([&] {
    auto submission = vouchctl::Submission::fromDictionary(dictionary);
    submission.description();
    // A status that decoded must map to some state, however odd its text.
    if (!vouchctl::submissionStateFromStatus(submission.status))
      __builtin_trap();
  });
  decode([&] { vouchctl::SubmissionLog::fromDictionary(dictionary).description(); });
  decode([&] {
    for (const auto& submission : vouchctl::SubmissionHistory::fromDictionary(dictionary).history)
      submission.description();
  });
  decode([&] { vouchctl::AppSpecificPasswordResponse::fromDictionary(dictionary); });
  decode([&] { vouchctl::ErrorResponse::fromDictionary(dictionary).firstError().displayMessage(); });
  // Called outside decode, so even an Error thrown here counts as a crash.
  vouchctl::ErrorResponse::isNotFound(dictionary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no status to pick, and size - 1 below would wrap.
  if (size == 0)
    return 0;
  // With 14 statuses the remainder runs from 0 to 14: bytes 0 and 15 both give 200, while 14 or 29
  // gives no reply.
  const std::size_t pick = data[0] % (std::size(statuses) + 1);
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  vouchctl::platform::URLRequest request;
  request.url = "https://127.0.0.1:1/notary/v2/submissions";
  std::optional<vouchctl::platform::HTTPURLResponse> response;
  std::optional<vouchctl::platform::URLError> error;
  // Exactly one of response and error is set.
  if (pick < std::size(statuses)) {
    response = vouchctl::platform::HTTPURLResponse{statuses[pick], request.url, {{"Content-Type", "application/json"}}};
  } else {
    error = vouchctl::platform::URLError(56, "Recv failure: Connection reset by peer");
  }

  auto result = vouchctl::NotaryAPI::mapReply(request, body, response, error);
  if (result.isSuccess()) {
    if (!result.dictionary().is_object())
      __builtin_trap();
    decodeEveryModel(result.dictionary());
  } else {
    const auto& failure = result.error();
    failure.description();
    failure.recoverySuggestion();
    failure.defaultRendering();
    // A failure may still carry JSON, which then goes through the same models.
    if (failure.jsonData())
      decodeEveryModel(*failure.jsonData());
  }
  return 0;
}
