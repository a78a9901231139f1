// Whether a rigid body's pose in a frame can be used.  The tools, the
// companions and the Python package all ask this one question, so that a
// body counts as tracked, drawn, published or exported alike everywhere.
#pragma once

#include <cmath>

#include <TirzelLib.h>

namespace tools {

// A server sends a body it does not see with a quaternion of all zeros,
// which no rotation has; a pose holding NaN or an infinity places nothing
// either, and would reach a program that checks only for zeros.  So a pose
// is tracked when its seven numbers are finite and the quaternion is not
// all zeros.  position: x y z; quaternion: x y z w.
template <typename Number>
bool PoseTracked(const Number* position, const Number* quaternion) {
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(position[i])) return false;
    bool turned = false;
    for (int i = 0; i < 4; ++i) {
        if (!std::isfinite(quaternion[i])) return false;
        turned = turned || quaternion[i] != 0;
    }
    return turned;
}

inline bool BodyTracked(const sRigidBody& body) {
    const float position[] = {body.x, body.y, body.z};
    const float quaternion[] = {body.qx, body.qy, body.qz, body.qw};
    return PoseTracked(position, quaternion);
}

}  // namespace tools
