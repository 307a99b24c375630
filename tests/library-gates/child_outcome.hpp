#pragma once
// A use run in a child of the test (a death test), so that whatever it
// loads or exhausts stays there: the child writes "outcome: <text>" and the
// test expects that text.

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cantovela::testing {

inline void expectOutcomeInChild(const std::function<std::string()>& outcome, const std::string& expected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string text = outcome();
            std::cerr << "outcome: " << text << std::endl;
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::HasSubstr("outcome: " + expected + "\n"));
}

} // namespace cantovela::testing
