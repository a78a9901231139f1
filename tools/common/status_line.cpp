/*
 * Builds a status line from fields in order of importance and writes it either over the previous
 * one or as a line of its own. Show asks for the width at each update, so a resized terminal is
 * followed; StatusPace tells a caller when to show and at what rate a count grew.
 */
#include "status_line.h"

#include <cstdlib>

#include <sys/ioctl.h>
#include <unistd.h>

namespace tools {
namespace {

constexpr std::size_t kFallbackWidth = 80;  // a terminal that does not tell its size
const char kSeparator[] = "  ";

}  // namespace

std::string FitFields(const std::vector<std::string>& fields, std::size_t width) {
    std::string line;
    for (const std::string& field : fields) {
        // sizeof counts the terminating zero, hence the minus 1: the separator is 2 wide.
        std::size_t separator = line.empty() ? 0 : sizeof kSeparator - 1;
        if (line.size() + separator + field.size() > width) break;
        if (separator) line += kSeparator;
        line += field;
    }
    if (line.empty() && !fields.empty()) line = fields.front().substr(0, width);
    return line;
}

StatusLine::StatusLine(FILE* out) : out(out), terminal(isatty(fileno(out)) != 0) {}

std::size_t StatusLine::Width() const {
    winsize size{};
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    const char* columns = std::getenv("COLUMNS");
    long fromEnvironment = columns ? std::strtol(columns, nullptr, 10) : 0;
    return fromEnvironment > 0 ? static_cast<std::size_t>(fromEnvironment) : kFallbackWidth;
}

void StatusLine::Show(const std::vector<std::string>& fields) {
    if (terminal) {
        // One column short of the width: writing the last column makes some
        // terminals wrap before the next carriage return.
        std::size_t width = Width();
        // The escape sequence erases to the end of the line, or the tail of a longer previous line
        // would stay visible.
        std::fprintf(out, "\r%s\033[K", FitFields(fields, width > 1 ? width - 1 : width).c_str());
    } else {
        std::fprintf(out, "%s\n", FitFields(fields, std::string::npos).c_str());
    }
    std::fflush(out);
    shown = true;
}

void StatusLine::End() {
    if (terminal && shown) std::fprintf(out, "\n");
    shown = false;
}

bool StatusPace::Due(double seconds) {
    if (seconds < next) return false;
    // Counted from this call: one at 2.7 makes the next due at 3.7, so a late call causes no
    // burst.
    next = seconds + 1.0;
    return true;
}

double StatusPace::Rate(long count, double seconds) {
    double rate = static_cast<double>(count - lastCount) / (seconds - lastSeconds);
    lastCount = count;
    lastSeconds = seconds;
    return rate;
}

}  // namespace tools
