// The main of every test program: runs the tests the command line selects, as GoogleTest's own
// main does, but ends with kAllSkipped when every selected test skipped itself. ctest reports
// such a run as skipped (SKIP_RETURN_CODE) rather than passed, also where one process runs a
// whole test suite (QUILLBOX_TEST_PROCESSES=suite), whose output a skip pattern cannot judge: a
// suite with one skipped test and one failed test must fail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// The exit status ctest takes for "skipped" (see quillbox_test_suite in CMakeLists.txt).
constexpr int kAllSkipped = 77;

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (status == 0 && unit.test_to_run_count() > 0 &&
      unit.skipped_test_count() == unit.test_to_run_count()) {
    return kAllSkipped;
  }
  return status;
}
