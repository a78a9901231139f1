// The fault network for test programs in C++: starts tzl-fault-relay (see
// README.md) and runs code on threads that have entered one of its sides,
// so that the sockets and threads that code makes belong to that side.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace faults {

constexpr char kServerAddress[] = "10.78.0.1";
constexpr char kClientAddress[] = "10.78.0.2";

class FaultNetwork {
public:
    // options as on the relay's command line, e.g. {"--loss", "0.1"}.
    explicit FaultNetwork(const std::vector<std::string>& options) {
        int toRelay[2], fromRelay[2];
        if (pipe2(toRelay, O_CLOEXEC) != 0 || pipe2(fromRelay, O_CLOEXEC) != 0) return;
        std::vector<std::string> words = {TZL_FAULT_RELAY};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(&word[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toRelay[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromRelay[1], 1);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(toRelay[0]);
        close(fromRelay[1]);
        control_ = fdopen(toRelay[1], "w");
        answers_ = fdopen(fromRelay[0], "r");
        std::istringstream ready(ReadLine());
        std::string word;
        ready >> word;
        if (word != "ready") return;
        while (ready >> word) {
            size_t equals = word.find('=');
            if (equals != std::string::npos) fields_[word.substr(0, equals)] = word.substr(equals + 1);
        }
    }
    ~FaultNetwork() {
        if (control_) std::fclose(control_);  // the relay ends at the end of its input
        if (answers_) std::fclose(answers_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    FaultNetwork(const FaultNetwork&) = delete;
    FaultNetwork& operator=(const FaultNetwork&) = delete;

    bool Ready() const { return fields_.count("client-netns") && fields_.count("server-netns"); }

    // Runs `code` on a thread of its own inside side ("client" or "server")
    // and waits for it; false when the side could not be entered.
    bool InSide(const std::string& side, const std::function<void()>& code) {
        bool entered = false;
        std::thread([&] {
            int fd = open(fields_[side + "-netns"].c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) close(fd);
            if (entered) code();
        }).join();
        return entered;
    }

    // One control line and the relay's answer ("ok", or "error ...").
    std::string Control(const std::string& line) {
        std::fprintf(control_, "%s\n", line.c_str());
        std::fflush(control_);
        return ReadLine();
    }

private:
    std::string ReadLine() {
        char line[512];
        if (!answers_ || !std::fgets(line, sizeof line, answers_)) return "";
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    pid_t pid_ = -1;
    std::FILE* control_ = nullptr;
    std::FILE* answers_ = nullptr;
    std::map<std::string, std::string> fields_;
};

}  // namespace faults
