// When a rigid body's pose counts as tracked: the one rule that the tools,
// the companions and the Python package share.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pose.h"

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct PoseCase {
    const char* name;
    float pose[7];  // x y z qx qy qz qw
    bool tracked;
};

const PoseCase kCases[] = {
    {"seen", {1, 2, 3, 0, 0, 0.6f, 0.8f}, true},
    {"at the origin, w = -1", {0, 0, 0, 0, 0, 0, -1}, true},
    {"quaternion all zeros: not seen", {1, 2, 3, 0, 0, 0, 0}, false},
    {"zeros with a negative zero", {1, 2, 3, 0, -0.0f, 0, 0}, false},
    {"x NaN", {kNan, 2, 3, 0, 0, 0.6f, 0.8f}, false},
    {"y infinite", {1, kInf, 3, 0, 0, 0.6f, 0.8f}, false},
    {"z minus infinity", {1, 2, -kInf, 0, 0, 0.6f, 0.8f}, false},
    {"qx NaN beside a turned quaternion", {1, 2, 3, kNan, 0, 0.6f, 0.8f}, false},
    {"qw infinite", {1, 2, 3, 0, 0, 0, kInf}, false},
    {"NaN everywhere", {kNan, kNan, kNan, kNan, kNan, kNan, kNan}, false},
};

TEST(PoseTracked, FiniteAndNotAllZeros) {
    for (const PoseCase& c : kCases) {
        const float* p = c.pose;
        sRigidBody body{};
        body.x = p[0], body.y = p[1], body.z = p[2];
        body.qx = p[3], body.qy = p[4], body.qz = p[5], body.qw = p[6];
        EXPECT_EQ(tools::BodyTracked(body), c.tracked) << c.name;
        // The Python package asks with doubles.
        const double wide[] = {p[0], p[1], p[2], p[3], p[4], p[5], p[6]};
        EXPECT_EQ(tools::PoseTracked(wide, wide + 3), c.tracked) << c.name << " (as doubles)";
    }
}

}  // namespace
