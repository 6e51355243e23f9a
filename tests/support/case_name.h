// The name generator of the parameterised suites: a case row carries a short
// `name` of letters, digits and '_' (say "TrailingSeparator"), and that is the
// case's name in GoogleTest and in CTest, so that a person can pick it with -R.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace test {

// The row's own name. A name that is empty, holds any other character or
// comes twice in one suite stops the test program as the suite registers.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return info.param.name;
    }
};

} // namespace test
} // namespace tarn
