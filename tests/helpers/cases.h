// Parameterised tests named after their cases: in the test's name, and in
// the message of a failing case instead of a dump of its bytes. Case
// records carry a `name`.
#pragma once

#include <gtest/gtest.h>
#include <ostream>
#include <string>

// gtest looks PrintTo up in the namespace of the case record, and the test
// files keep their records in the unnamed namespace, which this one joins.
namespace {

template <class T>
requires requires(const T &c) {
    c.name;
}
void PrintTo(const T &c, std::ostream *os) {
    *os << c.name;
}

struct case_name {
    template <class T> std::string operator()(const testing::TestParamInfo<T> &param) const {
        return param.param.name;
    }
};

} // namespace
