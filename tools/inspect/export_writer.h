// The two table formats of export, written one row at a time: CSV with
// every body's pose and every marker, and TRC, the tab-separated marker
// file that biomechanics programs read.  A writer keeps nothing of a row
// once it is written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "export_table.h"

namespace inspect {

// One row: a frame number, its time and, when the frame arrived, its
// arrival time and cells.  A lost frame's row has only number and time.
struct TableRow {
    int64_t number = 0;  // the stream's frame number
    std::string time;    // seconds on the table's clock; may be empty (a lost frame, timed by arrival)
    std::string arrival;  // seconds since the first frame arrived; empty for a lost frame
    const Row* cells = nullptr;  // null for a lost frame
};

// What a TRC header states.
struct TrcHeader {
    std::string fileName;
    std::string units;
    double rate = 0;
    int64_t rows = 0;
    int64_t firstNumber = 0;  // the stream's number of the first row
};

class TableWriter {
public:
    virtual ~TableWriter() = default;
    virtual void Put(const TableRow& row) = 0;
};

// Each writes its header at once.
std::unique_ptr<TableWriter> CsvWriter(FILE* out, const ExportTable& table);
std::unique_ptr<TableWriter> TrcWriter(FILE* out, const ExportTable& table, const TrcHeader& header);

// Seconds to `decimals` places, trailing zeros dropped but one: "0.0", "0.008333333".
std::string SecondsText(double seconds, int decimals);

}  // namespace inspect
