// Texts from the stream made fit for DDS strings, which must be UTF-8.
#include "utf8.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace dds_bridge {
namespace {

// Runs ToUtf8 and IsUtf8 over a table of well-formed and ill-formed texts. Each case gives the
// expected repair, and the two functions are also checked against each other.
struct Utf8Case {
    const char* title;
    const char* text;
    const char* repaired;  // as Python's decode(errors="replace") gives it
};

// GoogleTest finds this by its name and prints the title instead of raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.title; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, IllFormedSequencesBecomeReplacementCharacters) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(ToUtf8(c.text), c.repaired);
    // A text counts as UTF-8 exactly when repair leaves it unchanged. The std::string makes this
    // compare characters, not pointers.
    EXPECT_EQ(IsUtf8(c.text), std::string(c.text) == c.repaired);
    EXPECT_TRUE(IsUtf8(ToUtf8(c.text).c_str()));
}

// A macro, so that it joins neighbouring literals.
#define REPLACED "\xEF\xBF\xBD"

// "\x80" "A" is split because A would be read as another hex digit. E2 82 is a valid start and
// yields one replacement; in ED A0 80 the second byte does not fit, so each byte yields its own.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Test,
    ::testing::Values(Utf8Case{"ASCII", "Wand 2", "Wand 2"}, Utf8Case{"empty", "", ""},
                      Utf8Case{"two-byte", "Kopf-\xC3\x9C", "Kopf-\xC3\x9C"},
                      Utf8Case{"four-byte", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
                      Utf8Case{"Latin-1", "K\xF6pf", "K" REPLACED "pf"},
                      Utf8Case{"byte that starts nothing", "\xFF", REPLACED},
                      Utf8Case{"lone continuations", "\x80\x80", REPLACED REPLACED},
                      Utf8Case{"cut short at the end", "ab\xE2\x82", "ab" REPLACED},
                      Utf8Case{"cut short before ASCII", "\xE1\x80" "A", REPLACED "A"},
                      Utf8Case{"overlong", "\xC0\xAF", REPLACED REPLACED},
                      Utf8Case{"overlong three-byte", "\xE0\x80\xAF", REPLACED REPLACED REPLACED},
                      Utf8Case{"surrogate", "\xED\xA0\x80", REPLACED REPLACED REPLACED},
                      Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80", REPLACED REPLACED REPLACED REPLACED},
                      Utf8Case{"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}));

}  // namespace
}  // namespace dds_bridge
