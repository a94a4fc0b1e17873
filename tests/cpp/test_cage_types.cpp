/*
 * Checks cage names, number conversion, text parsing, entry expansion and target enumeration,
 * mostly through tables of input and expected result. The stages build on one another: entries
 * expand to a set of canonical names, and enumeration keeps the face-count combinations whose
 * names are in that set. Canonical spelling therefore matters throughout, because one cage written
 * in two ways must end up as the same string. Failures are checked by exception type and often by
 * exact message, since a malformed number and an unsupported entry both raise
 * std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cage_search/cage_types.hpp"

namespace zel_cpp {
namespace {

// Keeps the order of the targets, so comparing the result with a list checks the sequence as well
// as the content.
std::vector<std::string> names_of(const std::vector<CageTarget>& targets) {
    std::vector<std::string> names;
    for (const CageTarget& t : targets) names.push_back(t.name);
    return names;
}

// ---------------------------------------------------------------- names

struct NameCase {
    // Counts are given in the order 4-, 5- and 6-sided faces, so {0, 12, 2} is twelve pentagons
    // and two hexagons.
    FaceCounts counts;
    std::string name;
};

class CageTypeNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(CageTypeNameTest, NamesTriple) { EXPECT_EQ(cage_type_name(GetParam().counts), GetParam().name); }

// Six triples have a compact name such as 51262; the others join size^count parts with '-'. {0,
// 12, 1} gives 5^12-6^1 because it is not one of the six. Counts of zero or below add no part:
// {-1, 0, 7} gives 6^7 and {0, 0, 0} gives empty text.
INSTANTIATE_TEST_SUITE_P(Triples, CageTypeNameTest,
                         ::testing::Values(NameCase{{0, 12, 0}, "512"}, NameCase{{0, 12, 2}, "51262"},
                                           NameCase{{0, 12, 3}, "51263"}, NameCase{{0, 12, 4}, "51264"},
                                           NameCase{{0, 12, 8}, "51268"}, NameCase{{3, 6, 3}, "435663"},
                                           NameCase{{0, 12, 1}, "5^12-6^1"}, NameCase{{2, 8, 4}, "4^2-5^8-6^4"},
                                           NameCase{{6, 0, 0}, "4^6"}, NameCase{{0, 0, 0}, ""},
                                           NameCase{{-1, 0, 7}, "6^7"},
                                           NameCase{{0, INT_MAX, 0}, "5^2147483647"}));

// ---------------------------------------------------------------- decimal conversion

struct DecimalCase {
    std::string text;
    std::int32_t value;  // meaningful when error is empty
    std::string error;   // "invalid", "range" or empty
};

class DecimalTest : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalTest, ConvertsOrFails) {
    const DecimalCase& c = GetParam();
    // The two failures are caught as separate types, and the message text is compared too, so
    // rewording either message breaks these tests.
    if (c.error == "invalid") {
        try {
            (void)parse_decimal_int32(c.text);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid stoi argument");
        }
    } else if (c.error == "range") {
        try {
            (void)parse_decimal_int32(c.text);
            FAIL() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoi argument out of range");
        }
    } else {
        EXPECT_EQ(parse_decimal_int32(c.text), c.value);
    }
}

// Conversion skips leading whitespace, takes at most one sign and stops at the first non-digit, so
// "126^2" yields 126 and "+-5" has no digits to read. Range depends on the value and not on the
// length: 34 characters of mostly leading zeros still give 12, while 2147483648 is one past the
// maximum. An overflowing number followed by other text reports the range error.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecimalTest,
    ::testing::Values(DecimalCase{"42", 42, ""}, DecimalCase{" \t\n\v\f\r42", 42, ""}, DecimalCase{"+7", 7, ""},
                      DecimalCase{"-0", 0, ""}, DecimalCase{"12abc", 12, ""}, DecimalCase{"126^2", 126, ""},
                      DecimalCase{"2147483647", INT_MAX, ""}, DecimalCase{"-2147483648", INT_MIN, ""},
                      DecimalCase{"0000000000000000000000000000000012", 12, ""},
                      DecimalCase{"2147483648", 0, "range"}, DecimalCase{"-2147483649", 0, "range"},
                      DecimalCase{"99999999999999999999999999999999999999", 0, "range"},
                      DecimalCase{"-99999999999999999999999999999999999999x", 0, "range"},
                      DecimalCase{"", 0, "invalid"}, DecimalCase{"+", 0, "invalid"}, DecimalCase{"-x", 0, "invalid"},
                      DecimalCase{"+-5", 0, "invalid"}, DecimalCase{"x5", 0, "invalid"},
                      DecimalCase{" ", 0, "invalid"}, DecimalCase{"\xc3\xa9", 0, "invalid"}));

// ---------------------------------------------------------------- parsing

struct ParseCase {
    std::string text;
    // An empty optional means the text is not a cage type; malformed or oversized numbers throw
    // instead and have their own table.
    std::optional<FaceCounts> counts;
};

class ParseCageTypeTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCageTypeTest, ReadsTriple) { EXPECT_EQ(parse_cage_type(GetParam().text), GetParam().counts); }

// Whitespace is dropped before the text is split at '-' or '_', which is why "5 12 6 2" reads as
// 51262, but "5^12 6^2" becomes 5^126^2 and yields 126 pentagons. Parts may come in any order,
// empty parts are ignored, and a repeated face size keeps its last count, as "5^1-5^12" shows.
// Without carets, exactly three numbers are needed, taken as the 4-, 5- and 6-sided counts.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseCageTypeTest,
    ::testing::Values(
        ParseCase{"51262", FaceCounts{0, 12, 2}}, ParseCase{"5^12-6^2", FaceCounts{0, 12, 2}},
        ParseCase{"5^12_6^2", FaceCounts{0, 12, 2}}, ParseCase{"6^2-5^12", FaceCounts{0, 12, 2}},
        ParseCase{"0-12-2", FaceCounts{0, 12, 2}}, ParseCase{"0_12_2", FaceCounts{0, 12, 2}},
        ParseCase{"5 12 6 2", FaceCounts{0, 12, 2}}, ParseCase{"\t512\r\n", FaceCounts{0, 12, 0}},
        ParseCase{"4^3-5^6-6^3", FaceCounts{3, 6, 3}}, ParseCase{"4^0-5^12", FaceCounts{0, 12, 0}},
        ParseCase{"5^12 6^2", FaceCounts{0, 126, 0}}, ParseCase{"1-2-3", FaceCounts{1, 2, 3}},
        ParseCase{"--5^12--", FaceCounts{0, 12, 0}}, ParseCase{"5^1-5^12", FaceCounts{0, 12, 0}},
        ParseCase{"5^12^3", FaceCounts{0, 12, 0}}, ParseCase{"5^12\xc3\xa9", FaceCounts{0, 12, 0}},
        ParseCase{"6^2147483647", FaceCounts{0, 0, 2147483647}},
        // Not cage types: wrong face size, pieces without caret, nothing at all.
        ParseCase{"5^12-7^2", std::nullopt}, ParseCase{"5^12-x", std::nullopt}, ParseCase{"5^12-6", std::nullopt},
        ParseCase{"", std::nullopt}, ParseCase{"-_-", std::nullopt}, ParseCase{" ", std::nullopt},
        ParseCase{"I", std::nullopt}, ParseCase{"\xff", std::nullopt}, ParseCase{"3^4", std::nullopt},
        ParseCase{"1-2", std::nullopt}, ParseCase{"1-2-3-4", std::nullopt}));

struct ParseErrorCase {
    std::string text;
    // Selects the expected exception: std::out_of_range when true, std::invalid_argument with the
    // conversion message when false.
    bool out_of_range;
};

class ParseCageTypeErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

TEST_P(ParseCageTypeErrorTest, RaisesConversionError) {
    const ParseErrorCase& c = GetParam();
    if (c.out_of_range) {
        EXPECT_THROW((void)parse_cage_type(c.text), std::out_of_range);
    } else {
        try {
            (void)parse_cage_type(c.text);
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid stoi argument");
        }
    }
}

// "5^-1" is not read as a negative count: '-' separates parts, which leaves "5^" with no digits
// after the caret. "a-b-c" has the three parts of a plain triple, so it reaches number conversion
// and fails there, whereas "1-2" is merely no cage type.
INSTANTIATE_TEST_SUITE_P(Texts, ParseCageTypeErrorTest,
                         ::testing::Values(ParseErrorCase{"5^-1", false}, ParseErrorCase{"a-b-c", false},
                                           ParseErrorCase{"^5", false}, ParseErrorCase{"5^", false},
                                           ParseErrorCase{"1-x-3", false},
                                           ParseErrorCase{"5^99999999999999999999", true},
                                           ParseErrorCase{"5^2147483648", true},
                                           ParseErrorCase{"0-12-99999999999", true}));

// ---------------------------------------------------------------- expansion

struct ExpandCase {
    std::vector<std::string> entries;
    // Canonical names, with duplicates merged. An empty set stands for no restriction, not for
    // nothing allowed.
    std::set<std::string> types;
};

class ExpandCageTypesTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandCageTypesTest, ExpandsEntries) { EXPECT_EQ(expand_cage_types(GetParam().entries), GetParam().types); }

// Aliases match in any letter case and may stand for several cages; "I2II" gives only 51263, while
// "I" gives 512 and 51262. "all" or "auto" clears what was gathered and ends the scan, so the
// later "bogus" and "5^-1" raise nothing.
INSTANTIATE_TEST_SUITE_P(
    Entries, ExpandCageTypesTest,
    ::testing::Values(
        ExpandCase{{}, {}}, ExpandCase{{"I"}, {"512", "51262"}}, ExpandCase{{"ii"}, {"512", "51264"}},
        ExpandCase{{"h"}, {"512", "51268", "435663"}}, ExpandCase{{"hs-i"}, {"512", "51262", "51263"}},
        ExpandCase{{"Ts-I"}, {"512", "51262", "51263"}}, ExpandCase{{"I2II"}, {"51263"}},
        ExpandCase{{"i2ii", "5^12"}, {"512", "51263"}}, ExpandCase{{"0_12_2", "6^2-5^12"}, {"51262"}},
        ExpandCase{{"4^3-5^6-6^3"}, {"435663"}}, ExpandCase{{"1-2-3"}, {"4^1-5^2-6^3"}},
        ExpandCase{{"5^12 6^2"}, {"5^126"}}, ExpandCase{{"I", "ALL"}, {}}, ExpandCase{{"auto"}, {}},
        ExpandCase{{"H", "AuTo", "bogus"}, {}}, ExpandCase{{"all", "5^-1"}, {}}));

// Entries are handled in order, so "bogus" fails before the "all" behind it can take effect.
// Aliases are matched without trimming, which makes " I" unsupported, and the message repeats the
// entry unchanged, including its spaces and non-ASCII bytes.
TEST(ExpandCageTypesErrors, UnsupportedEntryNamedAsReceived) {
    const std::vector<std::vector<std::string>> lists{
        {"bogus", "all"}, {"I", " I"}, {"5^12-7^2"}, {"\xff\xfe"}, {""}, {"  "}, {"allx"}};
    // Paired with the lists above by index, so a new list needs its offending entry at the same
    // position.
    const std::vector<std::string> offending{"bogus", " I", "5^12-7^2", "\xff\xfe", "", "  ", "allx"};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        try {
            (void)expand_cage_types(lists[i]);
            // ADD_FAILURE records the failure and carries on, so the remaining lists are still
            // tried; FAIL would return from the test.
            ADD_FAILURE() << "no exception for entry " << i;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "unsupported cage type: " + offending[i]);
        }
    }
    // A malformed number fails with the conversion's own error, not as unsupported.
    try {
        (void)expand_cage_types({"a-b-c"});
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
    // The valid "I" in front does not hide the error: 3000000000 exceeds the 32-bit maximum of
    // 2147483647.
    EXPECT_THROW((void)expand_cage_types({"I", "5^3000000000"}), std::out_of_range);
}

// ---------------------------------------------------------------- targets

TEST(EnumerateCageTargets, DefaultListHas84TargetsInBlocksOfCount4) {
    const auto targets = enumerate_cage_targets({4, 5, 6}, 20, {});
    // A fatal check, because the fixed indexes and the nine-element copy below need the full list.
    ASSERT_EQ(targets.size(), 84u);
    std::array<int, 7> per_count4{};
    for (const CageTarget& t : targets) {
        // These two bounds must stay fatal, since count4 indexes the seven-element array below.
        ASSERT_GE(t.count4, 0);
        ASSERT_LE(t.count4, 6);
        // Follows from Euler's formula for polyhedra with three edges at each vertex: 4-sided
        // faces count 2, 5-sided faces 1 and 6-sided faces 0, for a total of 12. Hexagons are
        // therefore limited only by the face maximum.
        EXPECT_EQ(2 * t.count4 + t.count5, 12);
        EXPECT_LE(t.count4 + t.count5 + t.count6, 20);
        EXPECT_EQ(t.name, cage_type_name({t.count4, t.count5, t.count6}));
        ++per_count4[t.count4];
    }
    // With k quadrilaterals there are 12 - 2k pentagons, leaving room for 0 to 8 + k hexagons
    // under 20 faces. That is 9 + k targets per block, and 9 through 15 add up to 84.
    EXPECT_EQ(per_count4, (std::array<int, 7>{9, 10, 11, 12, 13, 14, 15}));
    const std::vector<std::string> names = names_of(targets);
    const std::vector<std::string> first_nine(names.begin(), names.begin() + 9);
    EXPECT_EQ(first_nine, (std::vector<std::string>{"512", "5^12-6^1", "51262", "51263", "51264", "5^12-6^5",
                                                    "5^12-6^6", "5^12-6^7", "51268"}));
    EXPECT_EQ(targets[9].name, "4^1-5^10");
    EXPECT_EQ(targets.back().name, "4^6-6^14");
    // Skips the blocks for 0, 1 and 2 quadrilaterals; within a block the hexagon count rises from
    // 0, so offset 3 is 4^3-5^6-6^3, named 435663.
    const std::size_t first_count4_3 = 9 + 10 + 11;
    EXPECT_EQ(targets[first_count4_3 + 3].name, "435663");
}

struct TargetCase {
    std::set<std::int32_t> sizes;
    std::int32_t max_faces;
    // Entries as a user would write them, aliases included; an empty list leaves the enumeration
    // unrestricted.
    std::vector<std::string> types;
    std::vector<std::string> names;
};

class EnumerateCageTargetsTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(EnumerateCageTargetsTest, ListsTargets) {
    const TargetCase& c = GetParam();
    EXPECT_EQ(names_of(enumerate_cage_targets(c.sizes, c.max_faces, c.types)), c.names);
}

// Output follows enumeration order, not the order of the entries. Well-formed types that break the
// 12 rule or exceed the face maximum vanish without an error: 51268 has 20 faces and is gone at
// 19. The INT_MAX rows probe the 32-bit edge, where 6 + 2147483641 is exactly the maximum and one
// more hexagon no longer fits.
INSTANTIATE_TEST_SUITE_P(
    Options, EnumerateCageTargetsTest,
    ::testing::Values(
        TargetCase{{4, 5, 6}, 20, {"I"}, {"512", "51262"}},
        TargetCase{{4, 5, 6}, 20, {"51262", "512"}, {"512", "51262"}},
        TargetCase{{4, 5, 6}, 20, {"H"}, {"512", "51268", "435663"}},
        TargetCase{{4, 5, 6}, 19, {"H"}, {"512", "435663"}}, TargetCase{{4, 5, 6}, 19, {"51268"}, {}},
        TargetCase{{4, 5, 6}, 20, {"1-2-3", "5^12 6^2"}, {}}, TargetCase{{5, 6}, 12, {}, {"512"}},
        TargetCase{{5}, 20, {}, {"512"}}, TargetCase{{4}, 20, {}, {"4^6"}}, TargetCase{{6}, 20, {}, {}},
        TargetCase{{4, 6}, 5, {}, {}},
        TargetCase{{4, 6}, 8, {}, {"4^6", "4^6-6^1", "4^6-6^2"}},
        TargetCase{{4, 5, 6}, 7, {}, {"4^5-5^2", "4^6", "4^6-6^1"}},
        TargetCase{{4, 5, 6}, INT_MAX, {"II", "5^12-6^2000000000", "4^6-6^2147483641"},
                   {"512", "51264", "5^12-6^2000000000", "4^6-6^2147483641"}},
        TargetCase{{4, 5, 6}, INT_MAX, {"4^6-6^2147483642"}, {}}));

// A restriction keeps exactly the unrestricted targets whose names it holds,
// in the unrestricted order.
TEST(EnumerateCageTargets, RestrictionFiltersTheFullList) {
    // Each list must expand to a non-empty set. One containing "all" would leave the expected
    // names empty while the enumeration returned everything. 5^12-6^40 needs 52 faces, so it
    // matches at none of the maxima used here.
    const std::vector<std::vector<std::string>> restrictions{
        {"I", "II"}, {"H", "4^2-5^8-6^9"}, {"5^12-6^40", "4^6-6^1", "0-12-7"}, {"4^5-5^2", "hs-i", "6^3-4^3-5^6"}};
    for (const std::set<std::int32_t>& sizes :
         {std::set<std::int32_t>{4, 5, 6}, std::set<std::int32_t>{5, 6}, std::set<std::int32_t>{4, 5}}) {
        for (const std::int32_t max_faces : {1, 12, 19, 20, 45}) {
            const auto full = enumerate_cage_targets(sizes, max_faces, {});
            for (const auto& restriction : restrictions) {
                const auto allowed = expand_cage_types(restriction);
                std::vector<std::string> expected;
                for (const CageTarget& t : full) {
                    if (allowed.count(t.name)) expected.push_back(t.name);
                }
                EXPECT_EQ(names_of(enumerate_cage_targets(sizes, max_faces, restriction)), expected)
                    << "max_faces " << max_faces << ", first entry " << restriction[0];
            }
        }
    }
}

TEST(EnumerateCageTargets, UnsupportedEntryFails) {
    // The valid first entry does not rescue the call; the expansion error passes through to the
    // caller of the enumeration.
    EXPECT_THROW((void)enumerate_cage_targets({4, 5, 6}, 20, {"512", "7^2"}), std::invalid_argument);
}

}  // namespace
}  // namespace zel_cpp
