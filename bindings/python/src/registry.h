// The clients or servers still open, so that interpreter exit can close them all.
#pragma once

#include <mutex>
#include <set>

namespace tzlpy {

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
