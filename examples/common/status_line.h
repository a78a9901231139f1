// A progress line: rewritten in place on a terminal, one line per update
// when the output goes to a file or a pipe.
#pragma once

#include <cstdio>
#include <string>

#include <unistd.h>

namespace tools {

class StatusLine {
public:
    explicit StatusLine(FILE* out) : out(out), terminal(isatty(fileno(out)) != 0) {}
    void Show(const std::string& text) {
        if (terminal)
            std::fprintf(out, "\r%s\033[K", text.c_str());
        else
            std::fprintf(out, "%s\n", text.c_str());
        std::fflush(out);
        shown = true;
    }
    // Ends the line on a terminal so that what follows starts afresh.
    void End() {
        if (terminal && shown) std::fprintf(out, "\n");
        shown = false;
    }

private:
    FILE* out;
    bool terminal;
    bool shown = false;
};

}  // namespace tools
