/*
 * Prints a finished table as CSV or TRC text, straight to a stream that the caller opened and
 * still has to close. Each writer prints its header and fixes its cell counts in the constructor,
 * from the labels the table has at that moment, so ExportTable::Name must have run before a writer
 * is made. Put then prints one line per row, and a lost frame gets the same number of separators
 * as any other, so the columns stay aligned.
 */
#include "export_writer.h"

#include <vector>

namespace inspect {
namespace {

std::string CsvField(const std::string& text) {
    // Only a text with a comma, quote or line end needs quoting; a quote inside is doubled, so a"b
    // becomes "a""b".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// TRC columns are separated by tabs and rows by line ends: neither may be in a name.
std::string TrcField(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\r' || c == '\n') c = '_';
    return text;
}

void PutLine(FILE* out, const std::vector<std::string>& cells, char separator) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) std::fputc(separator, out);
        std::fputs(cells[i].c_str(), out);
    }
    std::fputc('\n', out);
}

// Cells of a row, or as many empty ones for a lost frame.
void PutCells(FILE* out, const std::vector<std::string>* cells, std::size_t count, char separator) {
    // The separator goes before each cell because Put has already printed the leading columns. A
    // non-null vector must hold at least count cells.
    for (std::size_t i = 0; i < count; ++i) {
        std::fputc(separator, out);
        if (cells) std::fputs((*cells)[i].c_str(), out);
    }
}

class Csv : public TableWriter {
public:
    Csv(FILE* out, const ExportTable& table)
        : out(out), bodyCells(7 * table.BodyLabels().size()), markerCells(3 * table.MarkerLabels().size()) {
        // The arrival time is named for what it is: the frame clock is "time".
        std::vector<std::string> header = {"frame", "time", "arrival_time"};
        // The axes must stay in the order in which ExportTable::RowOf fills the cells, since
        // nothing but position links the two.
        for (const std::string& body : table.BodyLabels())
            for (const char* axis : {"x", "y", "z", "qx", "qy", "qz", "qw"}) header.push_back(CsvField(body + "." + axis));
        for (const std::string& marker : table.MarkerLabels())
            for (const char* axis : {"x", "y", "z"}) header.push_back(CsvField(marker + "." + axis));
        PutLine(out, header, ',');
    }

    void Put(const TableRow& row) override {
        std::fprintf(out, "%lld,%s,%s", static_cast<long long>(row.number), row.time.c_str(), row.arrival.c_str());
        PutCells(out, row.cells ? &row.cells->bodies : nullptr, bodyCells, ',');
        PutCells(out, row.cells ? &row.cells->markers : nullptr, markerCells, ',');
        std::fputc('\n', out);
    }

private:
    FILE* out;
    std::size_t bodyCells, markerCells;
};

class Trc : public TableWriter {
public:
    Trc(FILE* out, const ExportTable& table, const TrcHeader& header)
        : out(out), first(header.firstNumber), markerCells(3 * table.MarkerLabels().size()) {
        // The row count stands in the header, so it must be known before the first row is put; Put
        // does not check it.
        std::string count = std::to_string(header.rows), rate = RateText(header.rate);
        PutLine(out, {"PathFileType", "4", "(X/Y/Z)", TrcField(header.fileName)}, '\t');
        PutLine(out, {"DataRate", "CameraRate", "NumFrames", "NumMarkers", "Units", "OrigDataRate",
                      "OrigDataStartFrame", "OrigNumFrames"}, '\t');
        // OrigDataStartFrame is the stream's number of Frame# 1: Frame# counts the stream's numbers from there.
        PutLine(out, {rate, rate, count, std::to_string(table.MarkerLabels().size()), header.units, rate,
                      std::to_string(header.firstNumber), count}, '\t');
        std::vector<std::string> names = {"Frame#", "Time"}, axes = {"", ""};
        for (std::size_t i = 0; i < table.MarkerLabels().size(); ++i) {
            // A marker's name stands over its X column, and two blanks cover Y and Z. The line
            // below numbers the axes from 1: X1, Y1, Z1, X2 and so on.
            names.insert(names.end(), {TrcField(table.MarkerLabels()[i]), "", ""});
            std::string n = std::to_string(i + 1);
            axes.insert(axes.end(), {"X" + n, "Y" + n, "Z" + n});
        }
        PutLine(out, names, '\t');
        PutLine(out, axes, '\t');
        // An empty line separates the header from the rows.
        std::fputc('\n', out);
    }

    void Put(const TableRow& row) override {
        // Frame# counts from 1 and keeps the gaps of the stream: with a first number of 1000,
        // frame 1003 is written as 4.
        std::fprintf(out, "%lld\t%s", static_cast<long long>(row.number - first + 1), row.time.c_str());
        // Body poses have no columns here; only the markers are written.
        PutCells(out, row.cells ? &row.cells->markers : nullptr, markerCells, '\t');
        std::fputc('\n', out);
    }

private:
    FILE* out;
    int64_t first;
    std::size_t markerCells;
};

}  // namespace

std::unique_ptr<TableWriter> CsvWriter(FILE* out, const ExportTable& table) {
    return std::unique_ptr<TableWriter>(new Csv(out, table));
}

std::unique_ptr<TableWriter> TrcWriter(FILE* out, const ExportTable& table, const TrcHeader& header) {
    return std::unique_ptr<TableWriter>(new Trc(out, table, header));
}

std::string SecondsText(double seconds, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
    std::string trimmed = text;
    std::size_t last = trimmed.find_last_not_of('0');
    // At 6 decimals 1.5 prints as "1.500000" and is cut to "1.5", while "2.000000" keeps one zero
    // after the point as "2.0". This needs decimals of at least 1: without a point, the zeros of a
    // whole number would be cut.
    return trimmed.substr(0, trimmed[last] == '.' ? last + 2 : last + 1);
}

}  // namespace inspect
