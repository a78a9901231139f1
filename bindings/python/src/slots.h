// The library's callbacks carry no context pointer, so each live client or
// server takes one of a fixed number of slots, and each slot has its own
// plain function that forwards to the object in it.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <utility>

namespace tzlpy {

template <typename Object, std::size_t Count>
class SlotTable {
public:
    // Takes a free slot for `object`; -1 when all are taken.
    int Take(Object* object) {
        for (std::size_t i = 0; i < Count; ++i) {
            Object* expected = nullptr;
            if (objects_[i].compare_exchange_strong(expected, object)) return static_cast<int>(i);
        }
        return -1;
    }
    void Release(int slot) {
        if (slot >= 0) objects_[static_cast<std::size_t>(slot)].store(nullptr);
    }
    Object* At(std::size_t slot) const { return objects_[slot].load(std::memory_order_acquire); }
    static constexpr std::size_t size() { return Count; }

private:
    std::array<std::atomic<Object*>, Count> objects_{};
};

// Builds {Forward<0>, Forward<1>, ...}: one plain function per slot.
template <template <std::size_t> class Forward, typename Function, std::size_t... I>
constexpr std::array<Function, sizeof...(I)> SlotFunctions(std::index_sequence<I...>) {
    return {&Forward<I>::Call...};
}

// The objects still open, so that interpreter exit can close them all.
template <typename Object>
class Registry {
public:
    void Add(Object* object) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.insert(object);
    }
    void Remove(Object* object) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.erase(object);
    }
    // Close() may release the GIL, so the set is copied first.
    void CloseAll() {
        std::set<Object*> open;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open = open_;
        }
        for (Object* object : open) object->Close();
    }

private:
    std::mutex mutex_;
    std::set<Object*> open_;
};

}  // namespace tzlpy
