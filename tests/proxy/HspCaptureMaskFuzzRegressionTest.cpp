#include "proxy/HspCaptureMask.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Found by fuzzing: an empty frame copied into an empty vector passed null
// pointers to memset, which the undefined-behaviour sanitizer reports.
TEST(HspCaptureMaskFuzzRegressionTest, EmptyFrameWithoutBuffersIsLeftAlone)
{
    std::vector<unsigned char> frame;
    std::vector<unsigned char> output;
    EXPECT_EQ(MaskHspFrame(frame.data(), frame.size(), output.data()), 0u);
}

}  // namespace
