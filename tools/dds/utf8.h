// DDS strings of ROS 2 types are UTF-8, and subscribers may reject a
// sample that is not.  Names from the stream are bytes that the server chose.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace dds_bridge {

bool IsUtf8(const char* text);
// The text with each ill-formed sequence replaced by U+FFFD: a lead byte and
// the continuation bytes that fit it count as one, any other byte as one on
// its own (what most decoders do).
std::string ToUtf8(const char* text);

// Texts for a DDS sample, which holds char*: each text itself when it is
// UTF-8, otherwise a repaired copy kept here until Clear.
class Utf8Texts {
public:
    char* Of(const char* text);
    // Of each of `count` texts; a missing text is "".
    std::vector<char*> Of(char* const* texts, int count);
    void Clear() { copies.clear(); }

private:
    std::deque<std::string> copies;  // a deque: adding one moves none of the others
};

}  // namespace dds_bridge
