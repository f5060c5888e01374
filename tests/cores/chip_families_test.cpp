// The chip-family lookups at run time: every char value, including the ones a
// signed char makes negative, and the labels the front ends print.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "camlib/chip/chip_families.h"

namespace {

TEST(ChipFamilies, OnlyRecognisedLettersHaveARow) {
    for (int value = CHAR_MIN; value <= CHAR_MAX; ++value) {
        const char letter = static_cast<char>(value);
        const chip::ChipFamily* row = chip::FindFamily(letter);
        if (letter >= 'f' && letter <= 'q') {
            ASSERT_NE(row, nullptr) << value;
            EXPECT_EQ(row->letter, letter);
            EXPECT_EQ(&chip::FamilyFor(letter), row);
        } else {
            EXPECT_EQ(row, nullptr) << value;
            EXPECT_EQ(&chip::FamilyFor(letter), &chip::kOtherChip) << value;
        }
    }
}

TEST(ChipFamilies, FrontEndLabels) {
    const struct {
        char letter;
        const char* label;
    } cases[] = {
        {0, "-"},      {'d', "058"}, {'e', "058"}, {'f', "058"}, {'g', "058"},     {'h', "058"},
        {'i', "032"},  {'j', "039"}, {'k', "058"}, {'l', "032F"}, {'m', "033"},    {'n', "056"},
        {'o', "057"},  {'p', "061"}, {'q', "062"}, {'r', "058"}, {'\xFF', "058"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(chip::FamilyLabel(c.letter)), c.label) << int{c.letter};
}

}  // namespace
