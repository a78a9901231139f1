// Frames and model definitions as JSON and as text for people.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>
#include <TirzelLib.h>

namespace inspect {

// The shortest decimal that reads back as the same float: 1.2, not 1.2000000476837158.
double Readable(float value);

nlohmann::json FrameToJson(const sFrameOfMocapData& frame);
nlohmann::json ModelsToJson(const sMocapModels& models);

// One line of JSON; bytes that are not UTF-8 are replaced, never passed raw.
std::string JsonLine(const nlohmann::json& value);

// One line: frame number and what the frame holds.
std::string FrameSummary(const sFrameOfMocapData& frame);
void PrintFrame(FILE* out, const sFrameOfMocapData& frame);
void PrintModels(FILE* out, const sMocapModels& models);

}  // namespace inspect
