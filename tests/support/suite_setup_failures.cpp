// A fatal failure in a fixture's SetUpTestSuite makes GoogleTest report each
// of its tests as skipped, and CTest counts a test whose output shows
// "[  SKIPPED ]" as skipped whatever its status: a broken fixture would pass
// unseen. Every test program carries this listener, which fails each test of
// such a suite instead.
#include <gtest/gtest.h>

namespace
{

class SuiteSetUpFailures : public ::testing::EmptyTestEventListener
{
	void OnTestStart(const ::testing::TestInfo &) override
	{
		const ::testing::TestSuite *suite = ::testing::UnitTest::GetInstance()->current_test_suite();
		if (suite && suite->ad_hoc_test_result().Failed())
			ADD_FAILURE() << "the test suite's set-up failed (see above)";
	}
};

const bool installed = [] {
	::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailures);
	return true;
}();

} // namespace
