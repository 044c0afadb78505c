// The JSON and text forms of the error value.
#include <gtest/gtest.h>

#include "application/app_error.h"

namespace taliven {
namespace {

// The whole text is compared, so the order of the keys and the lack of white space are checked as
// well. The argument of validation_error comes out as the value of "field" under safeDetails.
TEST(AppError, ValidationErrorSerialisesWithSortedKeys) {
  EXPECT_EQ(serialize_app_error(validation_error("title")),
            R"({"code":"validation_failed","messageKey":"error.validation","remediation":null,)"
            R"("retryable":false,"safeDetails":{"field":"title"}})");
}

TEST(AppError, AbsentDetailsAndRemediationAreNull) {
  EXPECT_EQ(serialize_app_error(filesystem_error()),
            R"({"code":"filesystem_operation_failed","messageKey":"error.generic","remediation":null,)"
            R"("retryable":true,"safeDetails":null})");
  EXPECT_EQ(filesystem_error().text(), "filesystem_operation_failed");
}

}  // namespace
}  // namespace taliven
