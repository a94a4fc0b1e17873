/*
 * Translates between the spellings of a cage type and its counts of 4-, 5- and 6-membered faces.
 * Text is parsed to counts and counts are turned back into one canonical name, so different
 * spellings of a type compare equal as strings. Structure names expand to several such types
 * through constant tables. The target list is produced by flattening the blocks of the compact
 * target set and naming each entry.
 */
#include "cage_search/cage_types.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "cage_search/target_set.hpp"
#include "core/ascii.hpp"

namespace zel_cpp {

namespace {

struct NamedType {
    std::string_view name;
    FaceCounts counts;
};

// Only the first member_count members are valid; the remaining slots hold empty names and must not
// be read.
struct Structure {
    std::string_view name;
    std::array<std::string_view, 3> members;
    std::size_t member_count;
};

// Constant tables: constexpr, so there is no run-time initialisation at all.
constexpr std::array<NamedType, 6> named_types{{
    {"435663", {3, 6, 3}},
    {"512", {0, 12, 0}},
    {"51262", {0, 12, 2}},
    {"51263", {0, 12, 3}},
    {"51264", {0, 12, 4}},
    {"51268", {0, 12, 8}},
}};

// Keys are upper case because expand_cage_types upper-cases an entry before the lookup; a key with
// a lower-case letter would never match.
constexpr std::array<Structure, 6> structures{{
    {"H", {"512", "51268", "435663"}, 3},
    {"HS-I", {"512", "51262", "51263"}, 3},
    {"I", {"512", "51262", ""}, 2},
    {"I2II", {"51263", "", ""}, 1},
    {"II", {"512", "51264", ""}, 2},
    {"TS-I", {"512", "51262", "51263"}, 3},
}};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares exactly and returns a pointer into the constant table, or null for an unknown name.
const Structure* find_structure(std::string_view name) {
    for (const Structure& s : structures) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

}  // namespace

// Text after the digits is ignored, so "12abc" gives 12, while "abc" and an empty text throw.
std::int32_t parse_decimal_int32(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || !is_digit(text[i])) throw std::invalid_argument("invalid stoi argument");
    // Magnitudes are clamped just past the int32 range, so a long digit string
    // cannot overflow the accumulator.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    // Sticks at 2147483649 once the digits go past it, which is out of range with either sign.
    std::int64_t magnitude = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        magnitude = std::min<std::int64_t>(magnitude * 10 + (text[i] - '0'), limit + 1);
    }
    // The sign is applied before the range test because the range is lopsided: magnitude
    // 2147483648 is accepted with a minus and rejected without one.
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range("stoi argument out of range");
    }
    return static_cast<std::int32_t>(value);
}

// The table of short names wins; other counts are spelled out with zero counts left out. {0, 12,
// 2} gives "51262", {0, 12, 1} gives "5^12-6^1", and all zeros give an empty string.
std::string cage_type_name(const FaceCounts& counts) {
    for (const NamedType& t : named_types) {
        if (t.counts == counts) return std::string(t.name);
    }
    std::string out;
    for (int k = 0; k < 3; ++k) {
        if (counts[k] <= 0) continue;
        if (!out.empty()) out += '-';
        out += static_cast<char>('4' + k);
        out += '^';
        out += std::to_string(counts[k]);
    }
    return out;
}

// Accepts three spellings, tried in order: a short name, three plain counts such as "0-12-2", and
// size^count pieces such as "5^12_6^2". The last two examples and "51262" all give {0, 12, 2}.
std::optional<FaceCounts> parse_cage_type(const std::string& text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (!is_space(c)) compact += c;
    }
    // Has to precede the splitting: a short name has no separator or caret and would be rejected
    // below as a single plain piece.
    for (const NamedType& t : named_types) {
        if (t.name == compact) return t.counts;
    }
    std::replace(compact.begin(), compact.end(), '_', '-');

    std::vector<std::string_view> pieces;
    const std::string_view view(compact);
    std::size_t start = 0;
    while (start <= view.size()) {
        std::size_t end = view.find('-', start);
        if (end == std::string_view::npos) end = view.size();
        // Empty pieces are dropped, so doubled, leading or trailing separators do not matter.
        if (end > start) pieces.push_back(view.substr(start, end - start));
        start = end + 1;
    }

    const auto has_caret = [](std::string_view piece) { return piece.find('^') != std::string_view::npos; };
    if (pieces.size() == 3 && std::none_of(pieces.begin(), pieces.end(), has_caret)) {
        FaceCounts counts{};
        for (int k = 0; k < 3; ++k) counts[k] = parse_decimal_int32(pieces[k]);
        return counts;
    }
    if (pieces.empty()) return std::nullopt;

    // Sizes that are not mentioned keep a count of zero.
    FaceCounts counts{0, 0, 0};
    for (std::string_view piece : pieces) {
        const std::size_t caret = piece.find('^');
        if (caret == std::string_view::npos) return std::nullopt;
        const std::int32_t face = parse_decimal_int32(piece.substr(0, caret));
        const std::int32_t number = parse_decimal_int32(piece.substr(caret + 1));
        // The bounds on face also keep the index face - 4 within the array.
        if (face < 4 || face > 6 || number < 0) return std::nullopt;
        counts[face - 4] = number;
    }
    return counts;
}

std::set<std::string> expand_cage_types(const std::vector<std::string>& entries) {
    std::set<std::string> types;
    for (const std::string& entry : entries) {
        const std::string lower = ascii_lower(entry);
        // Lifts the restriction wherever it stands in the list: types gathered so far are
        // discarded and later entries are not looked at.
        if (lower == "all" || lower == "auto") return {};
        if (const Structure* s = find_structure(ascii_upper(entry))) {
            for (std::size_t m = 0; m < s->member_count; ++m) types.emplace(s->members[m]);
            continue;
        }
        const std::optional<FaceCounts> counts = parse_cage_type(entry);
        if (!counts) throw std::invalid_argument("unsupported cage type: " + entry);
        // Goes through the counts to store the canonical name, which is what the set is compared
        // by; "0-12-2" is stored as "51262".
        types.insert(cage_type_name(*counts));
    }
    return types;
}

// Keeps the block order, with count6 in block order inside each. Every target becomes an entry of
// its own, so the list grows with max_faces where no types restrict it.
std::vector<CageTarget> enumerate_cage_targets(const std::set<std::int32_t>& enabled_face_sizes,
                                               std::int32_t max_faces,
                                               const std::vector<std::string>& type_entries) {
    const TargetSet set = build_target_set(enabled_face_sizes, max_faces, type_entries);
    std::vector<CageTarget> targets;
    for (const TargetBlock& block : set.blocks) {
        for (std::size_t i = 0; i < block.size(); ++i) {
            const std::int32_t count6 = block.count6_at(i);
            targets.push_back({cage_type_name({block.count4, block.count5, count6}), block.count4, block.count5,
                               count6});
        }
    }
    return targets;
}

}  // namespace zel_cpp
