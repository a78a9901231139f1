// Which rigid bodies have a pose writer.  A writer costs DDS a topic, a
// discovery announcement to every subscriber and about half a millisecond to
// make and drop, and DDS keeps some memory for every writer ever made, so a
// server that sends ever-new body IDs must not get a writer for each.
//   - While there is room, a body gets a place when first seen.
//   - When the table is full, a newcomer must be seen again while it is
//     among the last `capacity` newcomers remembered; it then takes the place
//     of the body seen least recently, unless every placed body is in the
//     frame being written.  Such replacements happen at most
//     `replacementsPerSecond` on average.
// A body the definitions name gets a place at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <unordered_map>
#include <utility>

namespace dds_bridge {

class BodyTable {
public:
    BodyTable(std::size_t capacity, double replacementsPerSecond);

    struct Outcome {
        bool placed = false;   // the body has a place now
        bool added = false;    // it got the place just now: make its writer
        bool dropped = false;  // ... in place of droppedId: delete that writer first
        int droppedId = 0;
        bool crowded = false;  // the body found the table full
    };
    // The body is seen in frame `frame` (a count that grows) at `seconds`
    // (a clock that does not go back).
    Outcome See(int id, std::uint64_t frame, double seconds);
    // A place at once, at the cost of the body seen least recently when full.
    Outcome Define(int id, std::uint64_t frame);

private:
    struct Place {
        std::list<int>::iterator recency;
        std::uint64_t lastFrame = 0;
    };
    bool Touch(int id, std::uint64_t frame);
    Outcome Add(int id, std::uint64_t frame, bool dropOldest);
    bool Remembered(int id) const { return newcomers.count(id) != 0; }
    void Remember(int id);
    bool TakeReplacement(double seconds);

    const std::size_t capacity;
    const double replacementsPerSecond;
    std::unordered_map<int, Place> places;
    std::list<int> recency;  // placed IDs, the most recently seen first
    // Newcomers seen once while the table was full, the oldest first; an
    // entry counts when its number is the one the map holds for its ID.
    std::unordered_map<int, std::uint64_t> newcomers;
    std::deque<std::pair<int, std::uint64_t>> newcomerOrder;
    std::uint64_t newcomerCount = 0;
    double replacements;  // available now, up to replacementsPerSecond
    double refilledAt = 0;
};

}  // namespace dds_bridge
