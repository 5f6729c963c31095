// Properties of the text parsers, checked on random inputs from a seeded generator and on a saved
// corpus of inputs that once broke something or sit on an edge (tests/unit/corpus, copied beside
// the test executable). A failure prints its input in the corpus notation, ready to be added.
#include "core/report.h"
#include "geo/cache.h"
#include "geo/lookup.h"
#include "targets/targets.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using GeoMap = std::map<std::wstring, std::wstring>;

// Computes the run's seed once, on first use, so every property and every failure message report
// the same value; the printed line shows which value to set to repeat a run.
uint32_t Seed()
{
    static const uint32_t seed = [] {
        const char* text = std::getenv("ZD_PROPERTY_SEED");
        // An unset or empty ZD_PROPERTY_SEED falls back to the fixed default; otherwise the text
        // is read as a decimal number.
        uint32_t value = text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 20261212u;
        std::printf("property seed %u (ZD_PROPERTY_SEED repeats a run)\n", value);
        return value;
    }();
    return seed;
}

// Each property draws from its own generator, so that one test run alone sees the same inputs.
std::mt19937 Generator(uint32_t stream) { return std::mt19937(Seed() * 7919u + stream); }

// Draws an index in [0, count - 1], so count must be at least 1; Pick(rng, 3) yields 0, 1 or 2
// with equal chance.
size_t Pick(std::mt19937& rng, size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(rng); }
// Both bounds are inclusive: Between(rng, 0, 255) can return 0 and 255.
int Between(std::mt19937& rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

// --- Corpus notation: one case per line; printable ASCII stands for itself, \\ \t \n \r, \xHH is
// the code unit (or, in byte corpora, the byte) HH, \uXXXX a UTF-16 code unit (UTF-8 encoded in
// byte corpora). Empty lines and lines starting with # are comments.

std::string Escape(const std::wstring& text)
{
    std::string out;
    char buffer[8];
    for (wchar_t c : text) {
        if (c == L'\\') out += "\\\\";
        else if (c == L'\t') out += "\\t";
        else if (c == L'\n') out += "\\n";
        else if (c == L'\r') out += "\\r";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            // Eight chars hold a backslash, u, four hex digits and the terminator; on Windows
            // wchar_t is 16 bits, so four digits always suffice.
            std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out;
}

std::string EscapeBytes(const std::string& bytes)
{
    std::string out;
    char buffer[8];
    for (unsigned char c : bytes) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            // A non-printable byte such as 0xFF is written as "\xFF", the form Units reads back
            // with its byte flag set.
            std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
            out += buffer;
        }
    }
    return out;
}

// Code units of an escaped line; units from \xHH are marked as bytes for UnescapeBytes.
std::vector<std::pair<unsigned, bool>> Units(const std::string& line)
{
    std::vector<std::pair<unsigned, bool>> units;
    for (size_t i = 0; i < line.size(); ++i) {
        // A plain character, or a backslash that ends the line, is taken as it stands, as a
        // byte-like unit.
        if (line[i] != '\\' || i + 1 >= line.size()) {
            units.emplace_back(static_cast<unsigned char>(line[i]), true);
            continue;
        }
        // Any other escaped character stands for itself, which is how "\\" yields one backslash.
        char kind = line[++i];
        if (kind == 't') units.emplace_back(L'\t', true);
        else if (kind == 'n') units.emplace_back(L'\n', true);
        else if (kind == 'r') units.emplace_back(L'\r', true);
        else if ((kind == 'x' || kind == 'u') && i + (kind == 'x' ? 2 : 4) < line.size()) {
            // The escape is decoded only if all its digits lie inside the line: for \x at position
            // i, positions i + 1 and i + 2 must exist.
            size_t digits = kind == 'x' ? 2 : 4;
            units.emplace_back(static_cast<unsigned>(std::strtoul(line.substr(i + 1, digits).c_str(), nullptr, 16)),
                               kind == 'x');
            i += digits;
        } else units.emplace_back(static_cast<unsigned char>(kind), true);
    }
    return units;
}

std::wstring Unescape(const std::string& line)
{
    std::wstring text;
    for (auto [unit, byte] : Units(line)) text += static_cast<wchar_t>(unit);
    return text;
}

std::string Utf8(const std::wstring& text)
{
    // Called first for the size, then to fill the buffer; empty input returns early because a zero
    // length would be passed to the sizing call.
    if (text.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

std::string UnescapeBytes(const std::string& line)
{
    std::string bytes;
    for (auto [unit, byte] : Units(line)) {
        if (byte) bytes += static_cast<char>(unit);
        else bytes += Utf8(std::wstring(1, static_cast<wchar_t>(unit)));
    }
    return bytes;
}

// The cases of one corpus file, still escaped; a missing file fails the test that wanted it.
std::vector<std::string> Corpus(const char* name)
{
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The corpus is found beside the executable, not in the working directory, so the tests can
    // run from any folder.
    fs::path file = fs::path(exe).parent_path() / "corpus" / name;
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> cases;
    if (!in) {
        ADD_FAILURE() << "corpus file missing: " << file.string();
        return cases;
    }
    std::string line;
    while (std::getline(in, line)) {
        // The file is read in binary mode, so a CRLF line end leaves its CR, which is dropped here
        // so that files saved either way give the same cases.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') cases.push_back(line);
    }
    return cases;
}

// --- Random text: short pieces that tend to form addresses, blocks and ranges, mixed with the
// characters that parsers stumble over.

const wchar_t SEPARATORS[] = {L'\t', L'\n', L'\r', L' ', L',', L';', L'\xFF0C', L'\xFF1B'};

bool IsSeparator(wchar_t c)
{
    for (wchar_t s : SEPARATORS)
        if (c == s) return true;
    return false;
}

wchar_t OddUnit(std::mt19937& rng)
{
    static const wchar_t odd[] = {
        L'\0', L'\x01', L'\x0B', L'\x0C', L'\x1F', L'\x7F', L'\x85', L'\xA0', L'\x2028', L'\x3000',
        L'\xFEFF', L'\xFFFD', L'\xFF0E', L'\x3002', L'\xFF0D', L'\xFF0F', L'\xFF10', L'\xFF19', L'中',
        L'.', L'/', L'-', L'+', L'0', L'9', L'x', L'"', L':', L'\\'};
    // A third of the units come from the fixed table, a third are lone surrogates from 0xD800 to
    // 0xDFFF, and a third are printable ASCII.
    switch (Pick(rng, 3)) {
    case 0: return odd[Pick(rng, std::size(odd))];
    case 1: return static_cast<wchar_t>(Between(rng, 0xD800, 0xDFFF)); // lone surrogate
    default: return static_cast<wchar_t>(Between(rng, 0x20, 0x7E));
    }
}

std::wstring Number(std::mt19937& rng)
{
    // Cases 3 to 5 all take the default, so half the numbers are valid octets from 0 to 255; the
    // rest exceed an octet, carry a leading zero such as "042", or are far too long.
    switch (Pick(rng, 6)) {
    case 0: return std::to_wstring(Between(rng, 256, 99999));
    case 1: return L"0" + std::to_wstring(Between(rng, 0, 99));
    case 2: return L"99999999999";
    default: return std::to_wstring(Between(rng, 0, 255));
    }
}

std::wstring Quad(std::mt19937& rng)
{
    std::wstring text = std::to_wstring(Between(rng, 0, 255));
    // One quad in eight has from 1 to 5 parts instead of 4, and each later part is a non-octet
    // Number one time in ten.
    int parts = Pick(rng, 8) == 0 ? Between(rng, 1, 5) : 4;
    for (int i = 1; i < parts; ++i)
        text += L"." + (Pick(rng, 10) == 0 ? Number(rng) : std::to_wstring(Between(rng, 0, 255)));
    return text;
}

std::wstring TargetPiece(std::mt19937& rng)
{
    switch (Pick(rng, 9)) {
    case 0:
    // Two cases of nine, so about 2 in 9 pieces are a lone separator.
    case 1: return std::wstring(1, SEPARATORS[Pick(rng, std::size(SEPARATORS))]);
    case 2: return Quad(rng);
    case 3: // a block, mostly small: every address of it is checked
        // Prefixes /18 to /21 span 16384 down to 2048 addresses, on both sides of the 4096 entries
        // CheckExpansion allows; /23 to /34 run from 512 addresses to prefixes past 32.
        return Quad(rng) + L"/" + std::to_wstring(Pick(rng, 12) == 0 ? Between(rng, 18, 21) : Between(rng, 23, 34));
    case 4: { // a range with a full or a short end
        std::wstring start = Quad(rng);
        return start + L"-" + (Pick(rng, 2) ? Quad(rng) : Number(rng));
    }
    // A slash or dash with no address in front, to test tokens that only look like blocks or
    // ranges.
    case 5: return L"/" + Number(rng);
    case 6: return L"-" + Number(rng);
    case 7: { // a surrogate pair
        std::wstring pair(1, static_cast<wchar_t>(Between(rng, 0xD800, 0xDBFF)));
        return pair + static_cast<wchar_t>(Between(rng, 0xDC00, 0xDFFF));
    }
    default: return std::wstring(1, OddUnit(rng));
    }
}

std::wstring RandomTargetText(std::mt19937& rng)
{
    std::wstring text;
    // From 0 to 10 pieces, so the empty text is among the inputs.
    for (int i = Between(rng, 0, 10); i > 0; --i) {
        text += TargetPiece(rng);
        // Often a separator between pieces, so that blocks and ranges stay whole tokens.
        if (Pick(rng, 2) == 0) text += SEPARATORS[Pick(rng, std::size(SEPARATORS))];
    }
    return text;
}

// --- Target lists

std::vector<std::wstring> SplitTokens(const std::wstring& text)
{
    std::vector<std::wstring> tokens(1);
    for (wchar_t c : text) {
        if (!IsSeparator(c)) tokens.back() += c;
        else if (!tokens.back().empty()) tokens.emplace_back();
    }
    // Drops the open token left empty by a trailing separator or by empty input, which thus yields
    // no tokens.
    if (tokens.back().empty()) tokens.pop_back();
    return tokens;
}

// What is wrong with the expansion of one token, or nothing.
std::string CheckExpansion(const std::wstring& token, const std::vector<std::wstring>& entries)
{
    // Any token, even an unreadable one, must give at least one entry, and at most 4096.
    if (entries.empty()) return "no entry at all";
    if (entries.size() > 4096) return "expands to " + std::to_string(entries.size()) + " entries";
    // A token kept verbatim as its only entry passes with no further check, whatever it holds.
    if (entries.size() == 1 && entries[0] == token) return {}; // stays as typed
    const size_t slash = token.find(L'/');
    const size_t dash = token.find(L'-');
    if (slash == std::wstring::npos && dash == std::wstring::npos) return "expanded without / or -";

    std::vector<uint32_t> values;
    for (const std::wstring& entry : entries) {
        uint32_t value = 0;
        if (!ParseIPv4(entry, value)) return "entry " + Escape(entry) + " is no dotted quad";
        if (FormatIPv4(value) != entry) return "entry " + Escape(entry) + " does not format back to itself";
        // Entries must be consecutive ascending addresses, each one greater than the one before.
        if (!values.empty() && value != values.back() + 1) return "entry " + Escape(entry) + " does not follow its predecessor";
        values.push_back(value);
    }
    uint32_t first = values.front();
    uint32_t last = values.back();
    if (slash != std::wstring::npos) {
        const size_t size = values.size();
        if ((size & (size - 1)) != 0 || first % size != 0) return "a block that is not an aligned power of two";
        uint32_t base = 0;
        if (!ParseIPv4(token.substr(0, slash), base) || base < first || base > last)
            return "a block that does not hold its base address";
    } else {
        uint32_t start = 0;
        // A range is checked only at its start, since its end may be a full quad or a short
        // number.
        if (!ParseIPv4(token.substr(0, dash), start) || start != first) return "a range that does not begin at its start";
    }
    return {};
}

std::string CheckTargetText(const std::wstring& text)
{
    // The whole list is compared with the per-token expansions concatenated, so the list is
    // expected to keep duplicates and the tokens' order.
    const std::vector<std::wstring> list = BuildTargetList(text);
    std::vector<std::wstring> expected;
    for (const std::wstring& token : SplitTokens(text)) {
        const std::vector<std::wstring> entries = ExpandTarget(token);
        std::string problem = CheckExpansion(token, entries);
        if (!problem.empty()) return "token " + Escape(token) + ": " + problem;
        expected.insert(expected.end(), entries.begin(), entries.end());
    }
    if (list != expected) return "the list is not the tokens' expansions in order";
    // No separator may leak into an entry, since it would split the entry again if the list were
    // read as text.
    for (const std::wstring& entry : list)
        for (wchar_t c : entry)
            if (IsSeparator(c)) return "entry " + Escape(entry) + " holds a separator";
    return {};
}

TEST(TargetProperties, ListsAreTheTokensExpandedInOrder)
{
    // Every corpus case is checked, even after one fails; the random part below stops at its first
    // failure to keep the output short.
    for (const std::string& line : Corpus("targets.txt")) {
        std::string problem = CheckTargetText(Unescape(line));
        if (!problem.empty()) ADD_FAILURE() << problem << "\n  corpus case: " << line;
    }
    std::mt19937 rng = Generator(1);
    for (int i = 0; i < 3000; ++i) {
        const std::wstring text = RandomTargetText(rng);
        std::string problem = CheckTargetText(text);
        if (!problem.empty()) {
            // The input is printed escaped, in the corpus notation, with the seed that produced
            // it.
            ADD_FAILURE() << problem << "\n  input: " << Escape(text) << "\n  seed " << Seed();
            return;
        }
    }
}

// --- JSON fields

// The value as the service reply is read: the first "key": and the text between the next two
// double quotes after it. Written as a plain scan, apart from the code under test.
std::wstring ReferenceField(const std::wstring& reply, const std::wstring& key)
{
    // The pattern includes the closing quote and the colon, so key "c" does not match "city" and
    // "country" does not match "countryCode"; a space before the colon also defeats it.
    const std::wstring pattern = L"\"" + key + L"\":";
    size_t at = 0;
    for (;; ++at) {
        // No match before the end of the reply gives an empty value, as does a value with no
        // closing quote.
        if (at + pattern.size() > reply.size()) return {};
        if (std::equal(pattern.begin(), pattern.end(), reply.begin() + static_cast<std::ptrdiff_t>(at))) break;
    }
    std::wstring value;
    int quotes = 0;
    // Escapes are not honoured: for key city in "city":"a\"b" the backslash is kept and the
    // escaped quote ends the value, giving a followed by a backslash.
    for (size_t i = at + pattern.size(); i < reply.size(); ++i) {
        if (reply[i] == L'"') {
            if (++quotes == 2) return value;
        } else if (quotes == 1) value += reply[i];
    }
    return {};
}

// The list holds a key with a quote inside it and a key that is a prefix of others.
const wchar_t* const KEYS[] = {L"country", L"countryCode", L"province", L"city", L"isp", L"asn", L"", L"c", L"a\"b"};

std::wstring RandomReply(std::mt19937& rng)
{
    std::wstring reply;
    for (int i = Between(rng, 0, 16); i > 0; --i) {
        // Builds replies from pieces that form key patterns with or without a space before the
        // colon, quoted text, lone quotes, escape sequences, structural characters and odd units,
        // in any order.
        switch (Pick(rng, 8)) {
        case 0: reply += L"\"" + std::wstring(KEYS[Pick(rng, std::size(KEYS))]) + L"\":"; break;
        case 1: reply += L"\"" + std::wstring(KEYS[Pick(rng, std::size(KEYS))]) + L"\" :"; break;
        case 2: reply += L"\"中国\""; break;
        case 3: reply += L'"'; break;
        case 4: reply += Pick(rng, 2) ? L"\\\"" : L"\\u4e2d"; break;
        case 5: reply += std::wstring(1, L"{},: \t\n"[Pick(rng, 7)]); break;
        default: reply += OddUnit(rng); break;
        }
    }
    return reply;
}

std::string CheckField(const std::wstring& reply, const std::wstring& key)
{
    const std::wstring value = ExtractJsonField(reply, key);
    // These two checks hold even where the reference has no opinion, and name the fault more
    // precisely than a bare mismatch.
    if (value.find(L'"') != std::wstring::npos) return "value " + Escape(value) + " holds a double quote";
    if (!value.empty() && reply.find(L"\"" + value + L"\"") == std::wstring::npos)
        return "value " + Escape(value) + " is not quoted text of the reply";
    const std::wstring expected = ReferenceField(reply, key);
    if (value != expected) return "value " + Escape(value) + ", expected " + Escape(expected);
    return {};
}

TEST(JsonFieldProperties, AgreesWithAPlainScanOnRandomAndTruncatedReplies)
{
    for (const std::string& line : Corpus("json.txt")) {
        // A corpus line is the escaped key, a real tab, then the escaped reply; a line with no tab
        // is a key with an empty reply.
        const size_t tab = line.find('\t');
        const std::wstring key = Unescape(line.substr(0, tab));
        const std::wstring reply = tab == std::string::npos ? std::wstring() : Unescape(line.substr(tab + 1));
        std::string problem = CheckField(reply, key);
        if (!problem.empty()) ADD_FAILURE() << problem << "\n  corpus case: " << line;
    }
    std::mt19937 rng = Generator(2);
    for (int i = 0; i < 1000; ++i) {
        const std::wstring reply = RandomReply(rng);
        for (const wchar_t* key : KEYS) {
            // Every prefix, as a reply cut short by a failed read.
            for (size_t length = 0; length <= reply.size(); length += 1 + Pick(rng, 3)) {
                std::string problem = CheckField(reply.substr(0, length), key);
                if (!problem.empty()) {
                    ADD_FAILURE() << problem << "\n  input: " << Escape(key) << "\\t" << Escape(reply.substr(0, length))
                                  << "\n  seed " << Seed();
                    return;
                }
            }
        }
    }
}

// --- The cache file

std::wstring DecodeUtf8(std::string_view bytes)
{
    if (bytes.empty()) return {};
    int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), units);
    return text;
}

// Lines end at LF (a CR before it belongs to the line end), split at their first tab; lines
// without one are skipped, later lines win; one leading byte-order mark is not part of the text.
GeoMap ReferenceLoad(std::string bytes, GeoMap cache)
{
    // Exactly one byte-order mark is dropped, and only at offset 0; a second one, or one later,
    // stays in the text.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    size_t begin = 0;
    while (begin < bytes.size()) {
        // Only LF ends a line, so a lone CR stays inside the line, and a final line without LF
        // still counts.
        size_t end = bytes.find('\n', begin);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(begin, end - begin);
        begin = end + 1;
        // One CR just before the LF belongs to the line end, so CRLF files load like LF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t tab = line.find('\t');
        // Splits at the first tab only: "a\tb\tc" gives key "a" with value "b\tc"; a later line
        // with the same key replaces the earlier value.
        if (tab != std::string::npos) cache[DecodeUtf8(line.substr(0, tab))] = DecodeUtf8(line.substr(tab + 1));
    }
    return cache;
}

std::string RandomFileBytes(std::mt19937& rng)
{
    // Fixed byte pieces, mixed with random bytes and NULs, so that line ends, tabs, byte-order
    // marks and multibyte sequences meet in any order.
    static const char* const pieces[] = {"\t", "\n", "\r\n", "\r", "1.2.3.4", "\xE4\xB8\xAD", "\xEF\xBB\xBF", "AS4134",
                                         "\xE4\xB8", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\xAF"};
    std::string bytes;
    for (int i = Between(rng, 0, 24); i > 0; --i) {
        // One byte in three is fully random; of the rest, one in thirteen is a NUL and the others
        // are pieces.
        if (Pick(rng, 3) == 0) bytes += static_cast<char>(Between(rng, 0, 255));
        else if (Pick(rng, 13) == 0) bytes += '\0';
        else bytes += pieces[Pick(rng, std::size(pieces))];
    }
    return bytes;
}

std::wstring RandomCacheText(std::mt19937& rng, bool value)
{
    static const wchar_t units[] = {L'1', L'.', L'a', L'中', L'国', L'\r', L'\0', L'\x1F', L'\xFEFF', L'\xFFFD', L' '};
    std::wstring text;
    for (int i = Between(rng, 0, 6); i > 0; --i) {
        switch (Pick(rng, 6)) {
        // A high surrogate followed by a low one makes a valid pair, which must survive writing as
        // UTF-8 and reading back.
        case 0: text += L'\xD83D'; text += static_cast<wchar_t>(Between(rng, 0xDC00, 0xDFFF)); break;
        case 1:
            // Only values may hold tabs: a tab in a key would move the first tab of its line, so a
            // key with a tab could not come back.
            if (value) text += L'\t';
            break;
        default: text += units[Pick(rng, std::size(units))]; break;
        }
    }
    return text;
}

GeoMap RandomCache(std::mt19937& rng)
{
    GeoMap cache;
    // A key drawn twice just overwrites, so a cache has from 0 to 6 entries.
    for (int i = Between(rng, 0, 6); i > 0; --i) cache[RandomCacheText(rng, false)] = RandomCacheText(rng, true);
    return cache;
}

std::string Describe(const GeoMap& cache)
{
    std::string text;
    for (const auto& [key, value] : cache) text += "\n    " + Escape(key) + " => " + Escape(value);
    // The map is ordered, so entries print sorted by key and two descriptions line up for
    // comparison.
    return text.empty() ? " (empty)" : text;
}

TEST(CacheFileProperties, LoadingKeepsExactlyTheLinesWithATab)
{
    std::vector<std::string> files;
    for (const std::string& line : Corpus("cache.txt")) files.push_back(UnescapeBytes(line));
    std::mt19937 rng = Generator(3);
    for (int i = 0; i < 4000; ++i) files.push_back(RandomFileBytes(rng));
    for (size_t i = 0; i < files.size(); ++i) {
        // Entries already in memory stay unless a line names them again.
        const GeoMap before = i % 2 ? GeoMap{{L"1.2.3.4", L"old"}, {L"9.9.9.9", L"kept"}} : GeoMap{};
        // Odd-numbered files load into a map that already holds two entries, checking that loading
        // merges into what is in memory rather than replacing it.
        GeoMap loaded = before;
        ParseGeoCacheFile(files[i], loaded);
        const GeoMap expected = ReferenceLoad(files[i], before);
        if (loaded != expected) {
            ADD_FAILURE() << "loaded" << Describe(loaded) << "\n  expected" << Describe(expected)
                          << "\n  input: " << EscapeBytes(files[i]) << "\n  seed " << Seed();
            return;
        }
    }
}

TEST(CacheFileProperties, WhatIsWrittenReadsBackUnchanged)
{
    std::vector<GeoMap> caches;
    // Corpus lines hold key and value separated by " => ", as this test prints them.
    for (const std::string& line : Corpus("cache-roundtrip.txt")) {
        size_t arrow = line.find(" => ");
        if (arrow == std::string::npos) {
            ADD_FAILURE() << "corpus line without \" => \": " << line;
            continue;
        }
        // Each corpus line becomes a cache of one entry.
        caches.push_back({{Unescape(line.substr(0, arrow)), Unescape(line.substr(arrow + 4))}});
    }
    std::mt19937 rng = Generator(4);
    for (int i = 0; i < 3000; ++i) caches.push_back(RandomCache(rng));
    for (const GeoMap& cache : caches) {
        GeoMap loaded;
        ParseGeoCacheFile(FormatGeoCacheFile(cache), loaded);
        if (loaded != cache) {
            ADD_FAILURE() << "wrote" << Describe(cache) << "\n  read back" << Describe(loaded) << "\n  seed " << Seed();
            return;
        }
    }
}

// --- Row cells

std::wstring RandomCell(std::mt19937& rng)
{
    std::wstring cell;
    for (int i = Between(rng, 0, 5); i > 0; --i) {
        wchar_t c = Pick(rng, 4) == 0 ? L'\x1E' : OddUnit(rng);
        // A unit equal to CELL_SEPARATOR is replaced by 'a', so generated cells never hold the
        // separator and joining can be undone.
        cell += c == CELL_SEPARATOR ? L'a' : c;
    }
    return cell;
}

TEST(CellProperties, JoiningAndSplittingAreInverse)
{
    std::mt19937 rng = Generator(5);
    for (int i = 0; i < 3000; ++i) {
        // From 1 to 14 cells, never none, since splitting any text gives at least one cell.
        std::vector<std::wstring> cells(static_cast<size_t>(Between(rng, 1, 14)));
        for (std::wstring& cell : cells) cell = RandomCell(rng);
        const std::wstring joined = JoinCells(cells);
        if (SplitCells(joined) != cells) {
            ADD_FAILURE() << "cells do not survive joining: " << Escape(joined) << "\n  seed " << Seed();
            return;
        }
    }
    std::vector<std::wstring> texts;
    for (const std::string& line : Corpus("cells.txt")) texts.push_back(Unescape(line));
    for (int i = 0; i < 3000; ++i) {
        std::wstring text;
        // Here the separator appears in about a third of positions, and texts may be empty or
        // start or end with it.
        for (int n = Between(rng, 0, 12); n > 0; --n) text += Pick(rng, 3) == 0 ? CELL_SEPARATOR : OddUnit(rng);
        texts.push_back(text);
    }
    for (const std::wstring& text : texts) {
        const std::vector<std::wstring> cells = SplitCells(text);
        const size_t separators = static_cast<size_t>(std::count(text.begin(), text.end(), CELL_SEPARATOR));
        // N separators must give N + 1 cells, so empty text gives one empty cell and a lone
        // separator gives two.
        if (cells.size() != separators + 1 || JoinCells(cells) != text) {
            ADD_FAILURE() << cells.size() << " cells from " << separators << " separators, or not joined back: "
                          << Escape(text) << "\n  seed " << Seed();
            return;
        }
    }
}

} // namespace
