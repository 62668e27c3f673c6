/*
 * Checks the row-pointer matrices of make_mat and their release by delete_mat. The rows must share
 * one contiguous block, and sizes that cannot be held must be refused before anything is
 * allocated. fail_malloc supplies the evidence: arm(n) makes the nth allocation fail, arm(-1) only
 * counts, and live() must come back to 0.
 */
#include <gtest/gtest.h>

#include <climits>

#include "fail_malloc.h"
#include "kelvora.h"

namespace {

TEST(MakeMat, RowsLieEndToEndInOneBlock) {
  double **m = make_mat(3, 4);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[1] - m[0], 4);
  EXPECT_EQ(m[2] - m[0], 8);
  for (int i = 0; i < 12; ++i) m[0][i] = i;
  EXPECT_EQ(m[2][3], 11.0);
  EXPECT_EQ(m[1][0], 4.0);
  delete_mat(m);
}

TEST(MakeMat, SingleRowWritesOnlyTheBlockPointer) {
  fail_malloc::arm(-1);
  double **m = make_mat(1, 5);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(fail_malloc::calls(), 2);
  m[0][4] = 1.0;
  delete_mat(m);
  EXPECT_EQ(fail_malloc::live(), 0);
  fail_malloc::disarm();
}

TEST(MakeMat, ZeroColumnsShareTheStartOfAnEmptyBlock) {
  double **m = make_mat(4, 0);
  ASSERT_NE(m, nullptr);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(m[i], m[0]);
  delete_mat(m);
}

TEST(MakeMat, RefusesWhatItCannotHold) {
  struct Case {
    int rows, cols;
  };
  // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, and 46341 squared is 2147488281, just
  // above INT_MAX.
  const Case cases[] = {{0, 3},       {-1, 3},     {3, -1},
                        {65536, 65536}, {46341, 46341}, {INT_MAX, 2}};
  for (const Case &c : cases) {
    fail_malloc::arm(-1);
    EXPECT_EQ(make_mat(c.rows, c.cols), nullptr) << c.rows << " x " << c.cols;
    EXPECT_EQ(fail_malloc::calls(), 0) << "nothing is allocated";
  }
  fail_malloc::disarm();
}

TEST(MakeMat, AllocationFailureKeepsNothing) {
  for (int nth = 1; nth <= 2; ++nth) {
    fail_malloc::arm(nth);
    EXPECT_EQ(make_mat(5, 7), nullptr) << "failing malloc " << nth;
    EXPECT_EQ(fail_malloc::live(), 0) << "failing malloc " << nth;
  }
  fail_malloc::disarm();
}

TEST(MakeMat, LargestCountIsAccepted) {
  // INT_MAX doubles would be 16 GiB; only the arithmetic is checked here by
  // letting the block allocation fail on purpose.
  fail_malloc::arm(2);
  // A refused size would also return null, so the call count below is what shows that this one
  // passed the check.
  EXPECT_EQ(make_mat(1, INT_MAX), nullptr);
  EXPECT_EQ(fail_malloc::calls(), 2) << "both allocations were attempted";
  EXPECT_EQ(fail_malloc::live(), 0);
  fail_malloc::disarm();
}

TEST(DeleteMat, AcceptsNull) { delete_mat(nullptr); }

}  // namespace
