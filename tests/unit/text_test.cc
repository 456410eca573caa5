#include <gtest/gtest.h>
#include "tornel/http/text.h"
TEST(Text, CopyString) { char b[1]; copy_string(b, "abc", 1); EXPECT_STREQ(b, ""); }
