/*
 * Decides which body IDs hold one of a limited number of places. See and Define both try Touch
 * first, which only renews a holder; failing that, See puts a newcomer through the memory and the
 * rate limit, while Define goes straight to Add. The recency list and the places map hold the same
 * IDs and must change together, as each place keeps an iterator to its list node.
 */
#include "body_table.h"

#include <algorithm>

namespace dds_bridge {

BodyTable::BodyTable(std::size_t capacity, double replacementsPerSecond)
    : capacity(capacity), replacementsPerSecond(replacementsPerSecond), replacements(replacementsPerSecond) {}

BodyTable::Outcome BodyTable::See(int id, std::uint64_t frame, double seconds) {
    Outcome outcome;
    if (Touch(id, frame)) {
        outcome.placed = true;
        return outcome;
    }
    if (places.size() < capacity) return Add(id, frame, false);
    outcome.crowded = true;
    if (!Remembered(id)) {
        Remember(id);
        return outcome;
    }
    bool oldestInThisFrame = places.at(recency.back()).lastFrame == frame;
    // The frame test comes first, so a refusal on that ground uses up no replacement.
    if (oldestInThisFrame || !TakeReplacement(seconds)) return outcome;
    newcomers.erase(id);
    Outcome added = Add(id, frame, true);
    added.crowded = true;
    return added;
}

BodyTable::Outcome BodyTable::Define(int id, std::uint64_t frame) {
    Outcome outcome;
    outcome.placed = Touch(id, frame);
    if (outcome.placed) return outcome;
    newcomers.erase(id);
    return Add(id, frame, places.size() >= capacity);
}

bool BodyTable::Touch(int id, std::uint64_t frame) {
    auto found = places.find(id);
    if (found == places.end()) return false;
    recency.splice(recency.begin(), recency, found->second.recency);
    found->second.lastFrame = frame;
    return true;
}

BodyTable::Outcome BodyTable::Add(int id, std::uint64_t frame, bool dropOldest) {
    Outcome outcome;
    if (dropOldest && !recency.empty()) {
        outcome.dropped = true;
        outcome.droppedId = recency.back();
        places.erase(outcome.droppedId);
        recency.pop_back();
    }
    recency.push_front(id);
    places[id] = Place{recency.begin(), frame};
    outcome.placed = outcome.added = true;
    return outcome;
}

void BodyTable::Remember(int id) {
    newcomers[id] = ++newcomerCount;
    newcomerOrder.emplace_back(id, newcomerCount);
    while (newcomerOrder.size() > capacity) {
        auto oldest = newcomers.find(newcomerOrder.front().first);
        // A promoted ID leaves its old entry in the queue: one remembered as number 3, promoted,
        // then remembered again as 9 must not be forgotten when the entry with 3 goes.
        if (oldest != newcomers.end() && oldest->second == newcomerOrder.front().second) newcomers.erase(oldest);
        newcomerOrder.pop_front();
    }
}

bool BodyTable::TakeReplacement(double seconds) {
    // At a rate of 5 with 2 left, 0.2 seconds bring the stock to 3, and taking one leaves 2.
    replacements = std::min(replacementsPerSecond, replacements + (seconds - refilledAt) * replacementsPerSecond);
    refilledAt = seconds;
    if (replacements < 1) return false;
    replacements -= 1;
    return true;
}

}  // namespace dds_bridge
