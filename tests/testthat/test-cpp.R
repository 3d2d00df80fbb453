test_that("C++ unit tests pass", {
  expect_cpp_tests_pass("orvane")
})
