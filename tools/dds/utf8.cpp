#include "utf8.h"

namespace dds_bridge {
namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

// The bytes a sequence takes when its lead byte is `lead`; 0 for a byte that
// cannot start one.
int SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The second byte is narrower after some leads: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool FitsAsSecond(unsigned char lead, unsigned char byte) {
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    return byte >= low && byte <= high;
}

// How many bytes at `text` form a well-formed sequence (0 for none) and, in
// `*consumed`, how many the sequence or its ill-formed start takes.
int WellFormed(const unsigned char* text, int* consumed) {
    int length = SequenceLength(text[0]);
    *consumed = 1;
    if (length <= 1) return length;
    for (int i = 1; i < length; ++i) {
        bool fits = i == 1 ? FitsAsSecond(text[0], text[i]) : text[i] >= 0x80 && text[i] <= 0xBF;
        if (!fits) return 0;  // a NUL ends the text here too
        *consumed = i + 1;
    }
    return length;
}

}  // namespace

bool IsUtf8(const char* text) {
    auto* bytes = reinterpret_cast<const unsigned char*>(text);
    int consumed = 0;
    for (; *bytes; bytes += consumed)
        if (WellFormed(bytes, &consumed) == 0) return false;
    return true;
}

std::string ToUtf8(const char* text) {
    std::string repaired;
    auto* bytes = reinterpret_cast<const unsigned char*>(text);
    int consumed = 0;
    for (; *bytes; bytes += consumed) {
        if (WellFormed(bytes, &consumed) == 0)
            repaired += kReplacement;
        else
            repaired.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(consumed));
    }
    return repaired;
}

char* Utf8Texts::Of(const char* text) {
    if (!text) text = "";
    if (IsUtf8(text)) return const_cast<char*>(text);  // DDS only reads it
    copies.push_back(ToUtf8(text));
    return &copies.back()[0];
}

std::vector<char*> Utf8Texts::Of(char* const* texts, int count) {
    std::vector<char*> valid;
    for (int i = 0; texts && i < count; ++i) valid.push_back(Of(texts[i]));
    return valid;
}

}  // namespace dds_bridge
