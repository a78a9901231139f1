// The DDS domain when --domain is not given: ROS_DOMAIN_ID as ROS 2 reads it.
#include <gtest/gtest.h>

#include "dds_session.h"

namespace dds_bridge {
namespace {

// Runs ResolveDomain over accepted and refused environment values, then over a domain that is
// already set. An empty return means success, with the domain written through the pointer;
// otherwise the text quotes the variable.
TEST(ResolveDomain, ReadsRosDomainIdWhenNoneIsGiven) {
    struct Case {
        const char* environment;  // null: unset
        // 232 and 233 mark the upper limit from both sides; the last entry is too long for a
        // 64-bit integer.
        int domain;               // -1: refused
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"7", 7}, {"232", 232}, {"233", -1}, {"-1", -1},
                 {"+5", -1},   {" 5", -1}, {"5 ", -1}, {"5x", -1}, {"seven", -1}, {"99999999999999999999", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment ? c.environment : "(unset)");
        int domain = kDomainUnset;
        std::string problem = ResolveDomain(c.environment, &domain);
        if (c.domain >= 0) {
            EXPECT_EQ(problem, "");
            EXPECT_EQ(domain, c.domain);
        } else {
            EXPECT_NE(problem.find("ROS_DOMAIN_ID is \""), std::string::npos) << problem;
        }
    }
}

TEST(ResolveDomain, AGivenDomainWinsOverTheEnvironment) {
    // "seven" is refused above, but must not matter here.
    for (const char* environment : {"7", "seven", ""}) {
        int domain = 3;
        EXPECT_EQ(ResolveDomain(environment, &domain), "");
        EXPECT_EQ(domain, 3);
    }
}

}  // namespace
}  // namespace dds_bridge
