// A progress line: rewritten in place on a terminal, and kept within the
// terminal's width so that the rewrite never wraps into broken rows; one
// plain line per update, with every field, when the output goes to a file
// or a pipe.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace tools {

// Joins the fields with two spaces, leaving out from the first field that
// does not fit within `width` characters on; a first field too long alone
// is cut.
std::string FitFields(const std::vector<std::string>& fields, std::size_t width);

class StatusLine {
public:
    explicit StatusLine(FILE* out);
    // Fields in order of importance: on a terminal the last ones are left
    // out when the line would not fit.
    void Show(const std::vector<std::string>& fields);
    void Show(const std::string& text) { Show(std::vector<std::string>{text}); }
    // Ends the line on a terminal so that what follows starts afresh.
    void End();

private:
    std::size_t Width() const;

    FILE* out;
    bool terminal;
    bool shown = false;
};

// The pace of a status line that comes once a second, and the rate of a
// count between two lines.  Seconds are on any clock that does not go back
// and starts near 0 (the first line is due at 1).
class StatusPace {
public:
    // True once a second: when the next line is due.
    bool Due(double seconds);
    // How fast the count went since the last call, per second.
    double Rate(long count, double seconds);

private:
    double next = 1.0;
    double lastSeconds = 0;
    long lastCount = 0;
};

}  // namespace tools
