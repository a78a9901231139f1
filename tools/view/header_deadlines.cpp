/*
 * Keeps a due time for each open connection and shuts down those that pass it. Opened registers an
 * entry and Closed removes it, while HeadersArrived and AnswerEnded switch its limit off and on
 * again. EndOverdue has to be called regularly, as nothing here runs by itself.
 */
#include "header_deadlines.h"

#include <sys/socket.h>
#include <unistd.h>

namespace view {

HeaderDeadlines::~HeaderDeadlines() {
    for (Watched* entry : watched) {
        ::close(entry->socket);
        delete entry;
    }
}

void HeaderDeadlines::Opened(MHD_Connection* connection, void** context) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    int copy = info ? ::dup(info->connect_fd) : -1;
    // The slot is not set here, so Closed and SetDue must cope with a null entry.
    if (copy < 0) return;  // out of descriptors: the idle time-out still applies
    Watched* entry = new Watched{copy, Clock::now() + within};
    std::lock_guard<std::mutex> lock(mutex);
    watched.insert(entry);
    *context = entry;
}

void HeaderDeadlines::Closed(void** context) {
    Watched* entry = static_cast<Watched*>(*context);
    if (!entry) return;
    *context = nullptr;
    {
        // The entry leaves the set under the lock, so EndOverdue can no longer reach it when it is
        // closed and deleted.
        std::lock_guard<std::mutex> lock(mutex);
        watched.erase(entry);
    }
    ::close(entry->socket);
    delete entry;
}

void HeaderDeadlines::HeadersArrived(MHD_Connection* connection) { SetDue(connection, Clock::time_point::max()); }

void HeaderDeadlines::AnswerEnded(MHD_Connection* connection) { SetDue(connection, Clock::now() + within); }

void HeaderDeadlines::SetDue(MHD_Connection* connection, Clock::time_point due) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (!info || !info->socket_context) return;
    std::lock_guard<std::mutex> lock(mutex);
    static_cast<Watched*>(info->socket_context)->due = due;
}

void HeaderDeadlines::EndOverdue() {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    for (Watched* entry : watched) {
        if (entry->due > now) continue;
        ::shutdown(entry->socket, SHUT_RDWR);
        // The entry stays in the set until Closed removes it.
        entry->due = Clock::time_point::max();  // once is enough
    }
}

}  // namespace view
