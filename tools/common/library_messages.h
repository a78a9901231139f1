// Shows the library's diagnostics on standard error and lets a tool look at
// them: count a kind of message, or catch the socket error behind a failure.
#pragma once

#include <functional>
#include <string>

namespace tools {

// Installs the process-wide message handler.  Messages up to shownLevel are
// printed ("tirzel: ..."); the library's threshold is raised to detail
// level so that observers see everything.
void InstallLibraryMessages(int shownLevel);

// Called with every message, on whatever thread the library traces from.
using MessageObserver = std::function<void(int level, const std::string& text)>;
void SetMessageObserver(MessageObserver observer);

// While a QuietMessages lives, nothing is printed; messages of level 1 are
// kept so that the caller can explain a failure in its own words.
class QuietMessages {
public:
    QuietMessages();
    ~QuietMessages();
    QuietMessages(const QuietMessages&) = delete;
    QuietMessages& operator=(const QuietMessages&) = delete;
    // The Windows Sockets name in the last "Socket error" seen ("WSAEACCES"), or "".
    std::string LastSocketErrorName() const;
};

}  // namespace tools
