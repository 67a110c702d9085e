#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "unit/support/validation_failure.h"
#include "util/error.h"
#include "util/uuid.h"

using namespace vouchctl;

using vouchctl::testing::validationFailure;

TEST(Uuid, ParseUUID) {
  EXPECT_EQ(parseUUID("0C3E9F0A-1111-2222-3333-444455556666").lowercased(), "0c3e9f0a-1111-2222-3333-444455556666");
  for (std::string bad : {"0c3e9f0a111122223333444455556666", "{0c3e9f0a-1111-2222-3333-444455556666}", "",
                          "0c3e9f0a-1111-2222-3333-44445555666g"})
    EXPECT_EQ(validationFailure([&] { parseUUID(bad); }), bad + " must be a valid UUID");
}
