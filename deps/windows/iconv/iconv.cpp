// iconv over MultiByteToWideChar / WideCharToMultiByte (iconv.h).
//
// Every conversion goes through UTF-16: the input is decoded a run at a time
// into a buffer of UTF-16 units, each unit remembering how many input bytes
// it came from, and the run is encoded into the output. A run of complete
// characters is one API call each way; where a call fails (an invalid or
// unmappable character), the exact place is found by bisecting the run, so
// that the pointers stop right before it as POSIX asks.
//
// Where Windows' tables and glibc's differ on text glibc accepts, glibc's
// answer is taken, so that both builds give the same bytes (compared over
// every byte sequence and every BMP character of these code pages):
// - Bytes that Windows maps to the C1 control of the same number or to the
//   Private Use Area are unassigned in glibc's tables, and so invalid.
// - glibc's CP1255 and CP1258 compose a letter and a following combining
//   mark into the precomposed character, and split such characters again
//   when encoding; the last letter of an input is held back in the state
//   until more input or a flush shows whether a mark follows.
// - A few characters that glibc's CP932 and CP950 (its BIG5) encode
//   differently or that Windows does not encode without a best fit.
// Built without exceptions and the C++ library: FreeTDS's configure links it
// with the C compiler.

#include "iconv.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

namespace {

// UTF-16 units decoded per run: the buffers live on the stack.
constexpr size_t kRun = 1024;

enum class Form : unsigned char { kCodePage, kUtf16Le, kUtf16Be, kUcs2Le, kUcs2Be, kUcs4Le, kUcs4Be, kLatin1, kAscii };

struct Name {
  const char* name;
  Form form;
  UINT cp;
};

// The names FreeTDS asks for (its canonical names first) and glibc's usual
// aliases of them.
constexpr Name kNames[] = {
    {"UTF-8", Form::kCodePage, CP_UTF8},       {"UTF8", Form::kCodePage, CP_UTF8},
    {"UTF-16LE", Form::kUtf16Le, 0},           {"UTF16LE", Form::kUtf16Le, 0},
    {"UTF-16BE", Form::kUtf16Be, 0},           {"UTF16BE", Form::kUtf16Be, 0},
    {"UCS-2LE", Form::kUcs2Le, 0},             {"UNICODELITTLE", Form::kUcs2Le, 0},
    {"UCS-2BE", Form::kUcs2Be, 0},             {"UNICODEBIG", Form::kUcs2Be, 0},
    {"UCS-4", Form::kUcs4Be, 0},               {"UCS-4BE", Form::kUcs4Be, 0},
    {"UCS-4LE", Form::kUcs4Le, 0},             {"UTF-32LE", Form::kUcs4Le, 0},
    {"UTF-32BE", Form::kUcs4Be, 0},            {"ISO-8859-1", Form::kLatin1, 0},
    {"ISO8859-1", Form::kLatin1, 0},           {"ISO_8859-1", Form::kLatin1, 0},
    {"LATIN1", Form::kLatin1, 0},              {"L1", Form::kLatin1, 0},
    {"CP819", Form::kLatin1, 0},               {"IBM819", Form::kLatin1, 0},
    {"ISO-IR-100", Form::kLatin1, 0},          {"US-ASCII", Form::kAscii, 0},
    {"ASCII", Form::kAscii, 0},                {"ANSI_X3.4-1968", Form::kAscii, 0},
    {"ISO646-US", Form::kAscii, 0},            {"CP367", Form::kAscii, 0},
    {"CP437", Form::kCodePage, 437},           {"IBM437", Form::kCodePage, 437},
    {"CP850", Form::kCodePage, 850},           {"IBM850", Form::kCodePage, 850},
    {"CP874", Form::kCodePage, 874},           {"WINDOWS-874", Form::kCodePage, 874},
    {"CP932", Form::kCodePage, 932},           {"WINDOWS-31J", Form::kCodePage, 932},
    {"MS932", Form::kCodePage, 932},           {"CP936", Form::kCodePage, 936},
    {"WINDOWS-936", Form::kCodePage, 936},     {"MS936", Form::kCodePage, 936},
    {"GBK", Form::kCodePage, 936},             {"CP949", Form::kCodePage, 949},
    {"UHC", Form::kCodePage, 949},             {"CP950", Form::kCodePage, 950},
    {"BIG5", Form::kCodePage, 950},            {"BIG-5", Form::kCodePage, 950},
    {"GB18030", Form::kCodePage, 54936},       {"CP1250", Form::kCodePage, 1250},
    {"WINDOWS-1250", Form::kCodePage, 1250},   {"MS-EE", Form::kCodePage, 1250},
    {"CP1251", Form::kCodePage, 1251},         {"WINDOWS-1251", Form::kCodePage, 1251},
    {"MS-CYRL", Form::kCodePage, 1251},        {"CP1252", Form::kCodePage, 1252},
    {"WINDOWS-1252", Form::kCodePage, 1252},   {"MS-ANSI", Form::kCodePage, 1252},
    {"CP1253", Form::kCodePage, 1253},         {"WINDOWS-1253", Form::kCodePage, 1253},
    {"MS-GREEK", Form::kCodePage, 1253},       {"CP1254", Form::kCodePage, 1254},
    {"WINDOWS-1254", Form::kCodePage, 1254},   {"MS-TURK", Form::kCodePage, 1254},
    {"CP1255", Form::kCodePage, 1255},         {"WINDOWS-1255", Form::kCodePage, 1255},
    {"MS-HEBR", Form::kCodePage, 1255},        {"CP1256", Form::kCodePage, 1256},
    {"WINDOWS-1256", Form::kCodePage, 1256},   {"MS-ARAB", Form::kCodePage, 1256},
    {"CP1257", Form::kCodePage, 1257},         {"WINDOWS-1257", Form::kCodePage, 1257},
    {"WINBALTRIM", Form::kCodePage, 1257},     {"CP1258", Form::kCodePage, 1258},
    {"WINDOWS-1258", Form::kCodePage, 1258},
};

// A letter and a combining mark that glibc joins into one character.
struct Pair {
  WCHAR base, mark, composed;
};

// CP1258: Unicode's canonical compositions of the code page's letters with
// its five combining marks (U+1FEE only splits: U+0385 comes first).
constexpr Pair kCompose1258[] = {
    {0x0041, 0x0300, 0x00C0}, {0x0041, 0x0309, 0x1EA2}, {0x0041, 0x0303, 0x00C3}, {0x0041, 0x0301, 0x00C1},
    {0x0041, 0x0323, 0x1EA0}, {0x0042, 0x0323, 0x1E04}, {0x0043, 0x0301, 0x0106}, {0x0044, 0x0323, 0x1E0C},
    {0x0045, 0x0300, 0x00C8}, {0x0045, 0x0309, 0x1EBA}, {0x0045, 0x0303, 0x1EBC}, {0x0045, 0x0301, 0x00C9},
    {0x0045, 0x0323, 0x1EB8}, {0x0047, 0x0301, 0x01F4}, {0x0048, 0x0323, 0x1E24}, {0x0049, 0x0300, 0x00CC},
    {0x0049, 0x0309, 0x1EC8}, {0x0049, 0x0303, 0x0128}, {0x0049, 0x0301, 0x00CD}, {0x0049, 0x0323, 0x1ECA},
    {0x004B, 0x0301, 0x1E30}, {0x004B, 0x0323, 0x1E32}, {0x004C, 0x0301, 0x0139}, {0x004C, 0x0323, 0x1E36},
    {0x004D, 0x0301, 0x1E3E}, {0x004D, 0x0323, 0x1E42}, {0x004E, 0x0300, 0x01F8}, {0x004E, 0x0303, 0x00D1},
    {0x004E, 0x0301, 0x0143}, {0x004E, 0x0323, 0x1E46}, {0x004F, 0x0300, 0x00D2}, {0x004F, 0x0309, 0x1ECE},
    {0x004F, 0x0303, 0x00D5}, {0x004F, 0x0301, 0x00D3}, {0x004F, 0x0323, 0x1ECC}, {0x0050, 0x0301, 0x1E54},
    {0x0052, 0x0301, 0x0154}, {0x0052, 0x0323, 0x1E5A}, {0x0053, 0x0301, 0x015A}, {0x0053, 0x0323, 0x1E62},
    {0x0054, 0x0323, 0x1E6C}, {0x0055, 0x0300, 0x00D9}, {0x0055, 0x0309, 0x1EE6}, {0x0055, 0x0303, 0x0168},
    {0x0055, 0x0301, 0x00DA}, {0x0055, 0x0323, 0x1EE4}, {0x0056, 0x0303, 0x1E7C}, {0x0056, 0x0323, 0x1E7E},
    {0x0057, 0x0300, 0x1E80}, {0x0057, 0x0301, 0x1E82}, {0x0057, 0x0323, 0x1E88}, {0x0059, 0x0300, 0x1EF2},
    {0x0059, 0x0309, 0x1EF6}, {0x0059, 0x0303, 0x1EF8}, {0x0059, 0x0301, 0x00DD}, {0x0059, 0x0323, 0x1EF4},
    {0x005A, 0x0301, 0x0179}, {0x005A, 0x0323, 0x1E92}, {0x0061, 0x0300, 0x00E0}, {0x0061, 0x0309, 0x1EA3},
    {0x0061, 0x0303, 0x00E3}, {0x0061, 0x0301, 0x00E1}, {0x0061, 0x0323, 0x1EA1}, {0x0062, 0x0323, 0x1E05},
    {0x0063, 0x0301, 0x0107}, {0x0064, 0x0323, 0x1E0D}, {0x0065, 0x0300, 0x00E8}, {0x0065, 0x0309, 0x1EBB},
    {0x0065, 0x0303, 0x1EBD}, {0x0065, 0x0301, 0x00E9}, {0x0065, 0x0323, 0x1EB9}, {0x0067, 0x0301, 0x01F5},
    {0x0068, 0x0323, 0x1E25}, {0x0069, 0x0300, 0x00EC}, {0x0069, 0x0309, 0x1EC9}, {0x0069, 0x0303, 0x0129},
    {0x0069, 0x0301, 0x00ED}, {0x0069, 0x0323, 0x1ECB}, {0x006B, 0x0301, 0x1E31}, {0x006B, 0x0323, 0x1E33},
    {0x006C, 0x0301, 0x013A}, {0x006C, 0x0323, 0x1E37}, {0x006D, 0x0301, 0x1E3F}, {0x006D, 0x0323, 0x1E43},
    {0x006E, 0x0300, 0x01F9}, {0x006E, 0x0303, 0x00F1}, {0x006E, 0x0301, 0x0144}, {0x006E, 0x0323, 0x1E47},
    {0x006F, 0x0300, 0x00F2}, {0x006F, 0x0309, 0x1ECF}, {0x006F, 0x0303, 0x00F5}, {0x006F, 0x0301, 0x00F3},
    {0x006F, 0x0323, 0x1ECD}, {0x0070, 0x0301, 0x1E55}, {0x0072, 0x0301, 0x0155}, {0x0072, 0x0323, 0x1E5B},
    {0x0073, 0x0301, 0x015B}, {0x0073, 0x0323, 0x1E63}, {0x0074, 0x0323, 0x1E6D}, {0x0075, 0x0300, 0x00F9},
    {0x0075, 0x0309, 0x1EE7}, {0x0075, 0x0303, 0x0169}, {0x0075, 0x0301, 0x00FA}, {0x0075, 0x0323, 0x1EE5},
    {0x0076, 0x0303, 0x1E7D}, {0x0076, 0x0323, 0x1E7F}, {0x0077, 0x0300, 0x1E81}, {0x0077, 0x0301, 0x1E83},
    {0x0077, 0x0323, 0x1E89}, {0x0079, 0x0300, 0x1EF3}, {0x0079, 0x0309, 0x1EF7}, {0x0079, 0x0303, 0x1EF9},
    {0x0079, 0x0301, 0x00FD}, {0x0079, 0x0323, 0x1EF5}, {0x007A, 0x0301, 0x017A}, {0x007A, 0x0323, 0x1E93},
    {0x00A8, 0x0300, 0x1FED}, {0x00A8, 0x0301, 0x0385}, {0x00A8, 0x0301, 0x1FEE}, {0x00C2, 0x0300, 0x1EA6}, {0x00C2, 0x0309, 0x1EA8},
    {0x00C2, 0x0303, 0x1EAA}, {0x00C2, 0x0301, 0x1EA4}, {0x00C2, 0x0323, 0x1EAC}, {0x0102, 0x0300, 0x1EB0},
    {0x0102, 0x0309, 0x1EB2}, {0x0102, 0x0303, 0x1EB4}, {0x0102, 0x0301, 0x1EAE}, {0x0102, 0x0323, 0x1EB6},
    {0x00C5, 0x0301, 0x01FA}, {0x00C6, 0x0301, 0x01FC}, {0x00C7, 0x0301, 0x1E08}, {0x00CA, 0x0300, 0x1EC0},
    {0x00CA, 0x0309, 0x1EC2}, {0x00CA, 0x0303, 0x1EC4}, {0x00CA, 0x0301, 0x1EBE}, {0x00CA, 0x0323, 0x1EC6},
    {0x00CF, 0x0301, 0x1E2E}, {0x00D3, 0x0303, 0x1E4C}, {0x00D4, 0x0300, 0x1ED2}, {0x00D4, 0x0309, 0x1ED4},
    {0x00D4, 0x0303, 0x1ED6}, {0x00D4, 0x0301, 0x1ED0}, {0x00D4, 0x0323, 0x1ED8}, {0x01A0, 0x0300, 0x1EDC},
    {0x01A0, 0x0309, 0x1EDE}, {0x01A0, 0x0303, 0x1EE0}, {0x01A0, 0x0301, 0x1EDA}, {0x01A0, 0x0323, 0x1EE2},
    {0x00D6, 0x0303, 0x1E4E}, {0x00D8, 0x0301, 0x01FE}, {0x00DA, 0x0303, 0x1E78}, {0x00DC, 0x0300, 0x01DB},
    {0x00DC, 0x0301, 0x01D7}, {0x01AF, 0x0300, 0x1EEA}, {0x01AF, 0x0309, 0x1EEC}, {0x01AF, 0x0303, 0x1EEE},
    {0x01AF, 0x0301, 0x1EE8}, {0x01AF, 0x0323, 0x1EF0}, {0x00E2, 0x0300, 0x1EA7}, {0x00E2, 0x0309, 0x1EA9},
    {0x00E2, 0x0303, 0x1EAB}, {0x00E2, 0x0301, 0x1EA5}, {0x00E2, 0x0323, 0x1EAD}, {0x0103, 0x0300, 0x1EB1},
    {0x0103, 0x0309, 0x1EB3}, {0x0103, 0x0303, 0x1EB5}, {0x0103, 0x0301, 0x1EAF}, {0x0103, 0x0323, 0x1EB7},
    {0x00E5, 0x0301, 0x01FB}, {0x00E6, 0x0301, 0x01FD}, {0x00E7, 0x0301, 0x1E09}, {0x00EA, 0x0300, 0x1EC1},
    {0x00EA, 0x0309, 0x1EC3}, {0x00EA, 0x0303, 0x1EC5}, {0x00EA, 0x0301, 0x1EBF}, {0x00EA, 0x0323, 0x1EC7},
    {0x00EF, 0x0301, 0x1E2F}, {0x00F3, 0x0303, 0x1E4D}, {0x00F4, 0x0300, 0x1ED3}, {0x00F4, 0x0309, 0x1ED5},
    {0x00F4, 0x0303, 0x1ED7}, {0x00F4, 0x0301, 0x1ED1}, {0x00F4, 0x0323, 0x1ED9}, {0x01A1, 0x0300, 0x1EDD},
    {0x01A1, 0x0309, 0x1EDF}, {0x01A1, 0x0303, 0x1EE1}, {0x01A1, 0x0301, 0x1EDB}, {0x01A1, 0x0323, 0x1EE3},
    {0x00F6, 0x0303, 0x1E4F}, {0x00F8, 0x0301, 0x01FF}, {0x00FA, 0x0303, 0x1E79}, {0x00FC, 0x0300, 0x01DC},
    {0x00FC, 0x0301, 0x01D8}, {0x01B0, 0x0300, 0x1EEB}, {0x01B0, 0x0309, 0x1EED}, {0x01B0, 0x0303, 0x1EEF},
    {0x01B0, 0x0301, 0x1EE9}, {0x01B0, 0x0323, 0x1EF1},
};

// CP1255: Unicode's decompositions of the Hebrew presentation forms. A shin
// takes both a dagesh and a dot (the four last pairs); the shin with dagesh
// comes first, the order glibc splits them in.
constexpr Pair kCompose1255[] = {
    {0x05F2, 0x05B7, 0xFB1F}, {0x05D0, 0x05B7, 0xFB2E}, {0x05D0, 0x05B8, 0xFB2F}, {0x05D0, 0x05BC, 0xFB30},
    {0x05D1, 0x05BC, 0xFB31}, {0x05D1, 0x05BF, 0xFB4C}, {0x05D2, 0x05BC, 0xFB32}, {0x05D3, 0x05BC, 0xFB33},
    {0x05D4, 0x05BC, 0xFB34}, {0x05D5, 0x05B9, 0xFB4B}, {0x05D5, 0x05BC, 0xFB35}, {0x05D6, 0x05BC, 0xFB36},
    {0x05D8, 0x05BC, 0xFB38}, {0x05D9, 0x05B4, 0xFB1D}, {0x05D9, 0x05BC, 0xFB39}, {0x05DA, 0x05BC, 0xFB3A},
    {0x05DB, 0x05BC, 0xFB3B}, {0x05DB, 0x05BF, 0xFB4D}, {0x05DC, 0x05BC, 0xFB3C}, {0x05DE, 0x05BC, 0xFB3E},
    {0x05E0, 0x05BC, 0xFB40}, {0x05E1, 0x05BC, 0xFB41}, {0x05E3, 0x05BC, 0xFB43}, {0x05E4, 0x05BC, 0xFB44},
    {0x05E4, 0x05BF, 0xFB4E}, {0x05E6, 0x05BC, 0xFB46}, {0x05E7, 0x05BC, 0xFB47}, {0x05E8, 0x05BC, 0xFB48},
    {0x05E9, 0x05BC, 0xFB49}, {0x05E9, 0x05C1, 0xFB2A}, {0x05E9, 0x05C2, 0xFB2B}, {0x05EA, 0x05BC, 0xFB4A},
    {0xFB49, 0x05C1, 0xFB2C}, {0xFB49, 0x05C2, 0xFB2D}, {0xFB2A, 0x05BC, 0xFB2C}, {0xFB2B, 0x05BC, 0xFB2D},
};

// A character glibc encodes other than Windows does (or where Windows does
// not without a best fit).
struct Override {
  WCHAR unit;
  unsigned char len;
  unsigned char bytes[2];
};

constexpr Override kOverrides932[] = {
    {0x00A2, 2, {0x81, 0x91}}, {0x00A3, 2, {0x81, 0x92}}, {0x00A5, 1, {0x5C, 0}},    {0x00AC, 2, {0x81, 0xCA}},
    {0x2014, 2, {0x81, 0x5C}}, {0x2016, 2, {0x81, 0x61}}, {0x203E, 1, {0x7E, 0}},    {0x2212, 2, {0x81, 0x7C}},
    {0x301C, 2, {0x81, 0x60}},
};
constexpr Override kOverrides1258[] = {{0x0340, 1, {0xCC, 0}}, {0x0341, 1, {0xEC, 0}}};  // the tone marks' twins
constexpr Override kOverrides950[] = {
    {0x2550, 2, {0xA2, 0xA4}}, {0x255E, 2, {0xA2, 0xA5}}, {0x2561, 2, {0xA2, 0xA7}}, {0x256A, 2, {0xA2, 0xA6}},
};

struct Range {
  WCHAR lo, hi;
};

// Private Use (and C1) ranges that glibc's tables do assign: CP932's
// user-defined rows and the part of BIG5's that glibc's CP950 maps.
constexpr Range kAssigned932[] = {{0xE000, 0xE757}};
constexpr Range kAssigned950[] = {{0x0080, 0x0080}, {0xF6B1, 0xF848}};

// One side of a converter; all zero until OpenSide fills it (calloc).
struct Side {
  Form form;
  UINT cp;
  bool dbcs;      // a double-byte code page: lead[] says which bytes start two
  bool glibcSet;  // C1 and Private Use mappings are not characters (see the top)
  bool lead[256];
  const Pair* pairs;  // CP1255, CP1258
  size_t pairCount;
  const Override* overrides;
  size_t overrideCount;
  const Range* assigned;
  size_t assignedCount;
};

bool IsHigh(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

bool SameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (x != y) return false;
    if (!x) return true;
  }
}

bool OpenSide(const char* name, Side& s) {
  for (const Name& n : kNames) {
    if (!SameName(name, n.name)) continue;
    s.form = n.form;
    UINT cp = n.cp;
    // A system without GB18030 (Wine has none) still has its two-byte part,
    // GBK: all that SQL Server's Chinese_PRC collations (code page 936) hold.
    if (cp == 54936 && !IsValidCodePage(cp)) cp = 936;
    s.cp = cp;
    if (n.form != Form::kCodePage) return true;
    if (!IsValidCodePage(cp)) return false;
    if (cp == CP_UTF8 || cp == 54936) return true;
    s.glibcSet = true;
    CPINFO info;
    if (!GetCPInfo(cp, &info)) return false;
    s.dbcs = info.MaxCharSize == 2;
    for (int b = 0; s.dbcs && b < 256; ++b) s.lead[b] = IsDBCSLeadByteEx(cp, static_cast<BYTE>(b)) != 0;
    // Lead bytes of user-defined rows glibc does not map: for glibc they
    // start no character, so a lone one ending the input is invalid, not
    // incomplete.
    if (cp == 949) s.lead[0xC9] = s.lead[0xFE] = false;
    if (cp == 950) {
      for (int b = 0x81; b <= 0xA0; ++b) s.lead[b] = false;
      for (int b = 0xFA; b <= 0xFE; ++b) s.lead[b] = false;
    }
    switch (cp) {
      case 1255:
        s.pairs = kCompose1255;
        s.pairCount = sizeof kCompose1255 / sizeof *kCompose1255;
        break;
      case 1258:
        s.pairs = kCompose1258;
        s.pairCount = sizeof kCompose1258 / sizeof *kCompose1258;
        s.overrides = kOverrides1258;
        s.overrideCount = sizeof kOverrides1258 / sizeof *kOverrides1258;
        break;
      case 932:
        s.overrides = kOverrides932;
        s.overrideCount = sizeof kOverrides932 / sizeof *kOverrides932;
        s.assigned = kAssigned932;
        s.assignedCount = sizeof kAssigned932 / sizeof *kAssigned932;
        break;
      case 950:
        s.overrides = kOverrides950;
        s.overrideCount = sizeof kOverrides950 / sizeof *kOverrides950;
        s.assigned = kAssigned950;
        s.assignedCount = sizeof kAssigned950 / sizeof *kAssigned950;
        break;
      default:
        break;
    }
    return true;
  }
  return false;
}

// A unit glibc has no byte sequence for in this code page.
bool Unassigned(const Side& s, unsigned u) {
  if (!s.glibcSet) return false;
  if (s.cp == 1255 && u == 0x05BA) return true;  // added to Windows' table after glibc's
  if (!((u >= 0x80 && u <= 0x9F) || (u >= 0xE000 && u <= 0xF8FF))) return false;
  for (size_t i = 0; i < s.assignedCount; ++i) {
    if (u >= s.assigned[i].lo && u <= s.assigned[i].hi) return false;
  }
  return true;
}

const Override* FindOverride(const Side& s, unsigned u) {
  for (size_t i = 0; i < s.overrideCount; ++i) {
    if (s.overrides[i].unit == u) return &s.overrides[i];
  }
  return nullptr;
}

}  // namespace

struct tw_iconv {
  Side from, to;
  bool hasPending;
  WCHAR pending;  // a letter decoded but not yet written: a mark may follow (CP1255, CP1258)
};

namespace {

// One run of decoded text: units and, for each, the input bytes it came
// from (0 for the second unit of a surrogate pair and for a letter held
// over from the previous call).
struct Run {
  WCHAR w[kRun];
  unsigned char src[kRun];
  size_t n = 0;
};

// ------------------------------------------------------------------ decoding

// How the code page splits the input into characters, up to `room` units:
// fills src[] of the run from `at` and returns the bytes taken. *stop is
// EINVAL when the input ends inside a character. Invalid bytes become
// characters of their own for the API to refuse.
size_t SplitCodePage(const Side& s, const unsigned char* in, size_t len, Run& r, size_t room, int* stop) {
  size_t used = 0;
  const size_t end = r.n + room;
  while (used < len && r.n < end) {
    const unsigned b = in[used];
    size_t need = 1, units = 1;
    if (s.cp == CP_UTF8) {
      // A lead byte says how many continuation bytes follow (up to five, as
      // glibc still reads them): the input ending among them is incomplete.
      // What is invalid in a complete sequence is the API's to say.
      need = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF7 ? 4
           : b >= 0xF8 && b <= 0xFB ? 5 : b >= 0xFC && b <= 0xFD ? 6 : 1;
      size_t k = 1;
      while (k < need && used + k < len && (in[used + k] & 0xC0) == 0x80) ++k;
      if (k < need && used + k == len) {
        *stop = EINVAL;
        break;
      }
      units = k == 4 ? 2 : 1;
      need = k;  // short of `need` only when invalid: the API refuses it
    } else if (s.cp == 54936) {
      if (b >= 0x81 && b <= 0xFE) {
        if (used + 1 == len) {
          *stop = EINVAL;
          break;
        }
        const unsigned c = in[used + 1];
        need = 2;
        if (c >= 0x30 && c <= 0x39) {
          need = 4;
          units = b >= 0x90 ? 2 : 1;  // four-byte forms from 90 30 81 30 are beyond the BMP
        }
      }
    } else if (s.dbcs && s.lead[b]) {
      need = 2;
    }
    if (used + need > len) {
      *stop = EINVAL;
      break;
    }
    if (r.n + units > end) break;
    r.src[r.n++] = static_cast<unsigned char>(need);
    if (units == 2) r.src[r.n++] = 0;
    used += need;
  }
  return used;
}

// Bytes of the first `units` units of the run from `first`.
size_t SourceBytes(const Run& r, size_t first, size_t units) {
  size_t n = 0;
  for (size_t i = first; i < first + units; ++i) n += r.src[i];
  return n;
}

bool DecodeCall(const Side& s, const unsigned char* in, size_t bytes, WCHAR* w, size_t units) {
  if (bytes == 0) return true;
  const int n = MultiByteToWideChar(s.cp, MB_ERR_INVALID_CHARS, reinterpret_cast<LPCCH>(in), static_cast<int>(bytes), w,
                                    static_cast<int>(units));
  return n > 0 && static_cast<size_t>(n) == units;
}

// Decodes a run through the code page from r.n on. Returns the bytes taken;
// *stop EILSEQ leaves the input at the first character it refuses.
size_t DecodeCodePage(const Side& s, const unsigned char* in, size_t len, Run& r, int* stop) {
  const size_t first = r.n;
  const size_t bytes = SplitCodePage(s, in, len, r, kRun - first, stop);
  size_t units = r.n - first;
  if (!DecodeCall(s, in, bytes, r.w + first, units)) {
    // Bisect for the longest prefix of whole characters that decodes.
    size_t good = 0, bad = units;
    while (bad - good > 1) {
      size_t mid = good + (bad - good) / 2;
      while (mid > good && r.src[first + mid] == 0) --mid;  // not inside a pair
      if (mid == good) break;
      if (DecodeCall(s, in, SourceBytes(r, first, mid), r.w + first, mid)) {
        good = mid;
      } else {
        bad = mid;
      }
    }
    DecodeCall(s, in, SourceBytes(r, first, good), r.w + first, good);
    units = good;
    *stop = EILSEQ;
  }
  if (s.glibcSet) {
    // One unit per character in these code pages.
    for (size_t i = 0; i < units; ++i) {
      if (Unassigned(s, r.w[first + i])) {
        units = i;
        *stop = EILSEQ;
        break;
      }
    }
  }
  r.n = first + units;
  return SourceBytes(r, first, units);
}

// UTF-16, UCS-2 and UCS-4 in either byte order, ISO-8859-1 and ASCII.
size_t DecodeDirect(const Side& s, const unsigned char* in, size_t len, Run& r, int* stop) {
  size_t used = 0;
  auto unit16 = [&](size_t at) -> unsigned {
    return s.form == Form::kUtf16Le || s.form == Form::kUcs2Le ? in[at] | in[at + 1] << 8 : in[at] << 8 | in[at + 1];
  };
  while (used < len && r.n < kRun) {
    switch (s.form) {
      case Form::kLatin1:
        r.w[r.n] = in[used];
        r.src[r.n++] = 1;
        ++used;
        continue;
      case Form::kAscii:
        if (in[used] >= 0x80) {
          *stop = EILSEQ;
          return used;
        }
        r.w[r.n] = in[used];
        r.src[r.n++] = 1;
        ++used;
        continue;
      case Form::kUtf16Le:
      case Form::kUtf16Be:
      case Form::kUcs2Le:
      case Form::kUcs2Be: {
        if (len - used < 2) {
          *stop = EINVAL;
          return used;
        }
        const unsigned u = unit16(used);
        const bool utf16 = s.form == Form::kUtf16Le || s.form == Form::kUtf16Be;
        if (IsLow(u) || (IsHigh(u) && !utf16)) {
          *stop = EILSEQ;
          return used;
        }
        if (IsHigh(u)) {
          if (len - used < 4) {
            *stop = EINVAL;
            return used;
          }
          const unsigned low = unit16(used + 2);
          if (!IsLow(low)) {
            *stop = EILSEQ;
            return used;
          }
          if (r.n + 2 > kRun) return used;
          r.w[r.n] = static_cast<WCHAR>(u);
          r.src[r.n++] = 4;
          r.w[r.n] = static_cast<WCHAR>(low);
          r.src[r.n++] = 0;
          used += 4;
          continue;
        }
        r.w[r.n] = static_cast<WCHAR>(u);
        r.src[r.n++] = 2;
        used += 2;
        continue;
      }
      case Form::kUcs4Le:
      case Form::kUcs4Be: {
        if (len - used < 4) {
          *stop = EINVAL;
          return used;
        }
        const unsigned char* p = in + used;
        const unsigned long c = s.form == Form::kUcs4Le
                                    ? p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned long>(p[3]) << 24
                                    : p[3] | p[2] << 8 | p[1] << 16 | static_cast<unsigned long>(p[0]) << 24;
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
          *stop = EILSEQ;
          return used;
        }
        if (c >= 0x10000) {
          if (r.n + 2 > kRun) return used;
          r.w[r.n] = static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
          r.src[r.n++] = 4;
          r.w[r.n] = static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
          r.src[r.n++] = 0;
        } else {
          r.w[r.n] = static_cast<WCHAR>(c);
          r.src[r.n++] = 4;
        }
        used += 4;
        continue;
      }
      case Form::kCodePage:
        break;
    }
  }
  return used;
}

size_t Decode(const Side& s, const unsigned char* in, size_t len, Run& r, int* stop) {
  return s.form == Form::kCodePage ? DecodeCodePage(s, in, len, r, stop) : DecodeDirect(s, in, len, r, stop);
}

bool Composes(const Side& s, WCHAR base, WCHAR mark, WCHAR* composed) {
  for (size_t i = 0; i < s.pairCount; ++i) {
    if (s.pairs[i].base == base && s.pairs[i].mark == mark) {
      *composed = s.pairs[i].composed;
      return true;
    }
  }
  return false;
}

// The characters glibc keeps back until it sees whether a mark follows:
// CP1255's letters (and its joined letters that take a second mark),
// CP1258's Latin range.
bool Holds(const Side& s, WCHAR u) {
  if (s.cp == 1258) return u >= 0x0041 && u <= 0x01B0;
  if (u >= 0x05D0 && u <= 0x05F2) return true;
  for (size_t i = 0; i < s.pairCount; ++i) {
    if (s.pairs[i].base == u) return true;
  }
  return false;
}

bool IsMark(const Side& s, WCHAR u) {
  return s.cp == 1258 ? u >= 0x0300 && u <= 0x0323 : u >= 0x05B0 && u <= 0x05C2;
}

// Joins letters and the marks that follow them (CP1255, CP1258), in place.
// Returns whether the last unit may still take a mark: glibc joins a second
// mark onto a joined character in CP1255 (a shin's dagesh and dot) but not
// in CP1258.
bool Compose(const Side& s, Run& r) {
  size_t o = 0;
  bool open = false;  // the unit at o - 1 may take a mark
  for (size_t i = 0; i < r.n; ++i) {
    WCHAR c;
    if (open && IsMark(s, r.w[i]) && Composes(s, r.w[o - 1], r.w[i], &c)) {
      r.w[o - 1] = c;
      r.src[o - 1] = static_cast<unsigned char>(r.src[o - 1] + r.src[i]);
      open = s.cp == 1255;
      continue;
    }
    r.w[o] = r.w[i];
    r.src[o] = r.src[i];
    ++o;
    open = true;
  }
  r.n = o;
  return open;
}

// ------------------------------------------------------------------ encoding

struct Out {
  unsigned char* p;
  size_t room;
};

bool Put(Out& o, const unsigned char* b, size_t n) {
  if (n > o.room) return false;
  memcpy(o.p, b, n);
  o.p += n;
  o.room -= n;
  return true;
}

// Bytes of the character at the start of `b` in the code page (the API's
// output, so well formed).
size_t CharBytes(const Side& s, const unsigned char* b) {
  if (s.cp == CP_UTF8) return b[0] < 0x80 ? 1 : b[0] < 0xE0 ? 2 : b[0] < 0xF0 ? 3 : 4;
  if (s.cp == 54936) return b[0] < 0x81 ? 1 : (b[1] >= 0x30 && b[1] <= 0x39) ? 4 : 2;
  return s.dbcs && s.lead[b[0]] ? 2 : 1;
}

size_t MaxBytesPerUnit(const Side& s) {
  if (s.cp == CP_UTF8) return 3;
  if (s.cp == 54936) return 4;
  return s.dbcs ? 2 : 1;
}

// Encodes units through the code page: the bytes written, or -1 if one of
// them has none there (or they do not fit).
int EncodeCall(const Side& s, const WCHAR* w, size_t units, unsigned char* out, size_t room) {
  if (units == 0) return 0;
  const bool strict = s.cp == CP_UTF8 || s.cp == 54936;  // these map every character
  BOOL defaulted = FALSE;
  const int n = WideCharToMultiByte(s.cp, strict ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, w,
                                    static_cast<int>(units), reinterpret_cast<LPSTR>(out),
                                    static_cast<int>(room < INT_MAX ? room : INT_MAX), nullptr,
                                    strict ? nullptr : &defaulted);
  return n > 0 && !defaulted ? n : -1;
}

// Writes units [0, units) through the code page: all of them, or as many
// whole characters as fit (*stop E2BIG), or those before the first one the
// code page lacks (*stop EILSEQ). Returns the units written.
size_t EncodeRun(const Side& s, const WCHAR* w, size_t units, Out& o, int* stop) {
  unsigned char scratch[kRun * 4];
  const bool direct = o.room >= units * MaxBytesPerUnit(s);
  int n = EncodeCall(s, w, units, direct ? o.p : scratch, direct ? o.room : sizeof scratch);
  size_t good = units;
  if (n < 0) {
    size_t lo = 0, hi = units;
    while (hi - lo > 1) {
      size_t mid = lo + (hi - lo) / 2;
      if (IsLow(w[mid])) --mid;
      if (mid == lo) break;
      if (EncodeCall(s, w, mid, scratch, sizeof scratch) >= 0) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    good = lo;
    *stop = EILSEQ;
    if (good == 0) return 0;
    n = EncodeCall(s, w, good, scratch, sizeof scratch);
  } else if (direct) {
    o.p += n;
    o.room -= static_cast<size_t>(n);
    return units;
  }
  // From the scratch buffer: whole characters while they fit.
  size_t i = 0, at = 0;
  while (i < good) {
    const size_t bytes = CharBytes(s, scratch + at);
    if (!Put(o, scratch + at, bytes)) {
      *stop = E2BIG;
      return i;
    }
    at += bytes;
    i += IsHigh(w[i]) ? 2 : 1;
  }
  return good;
}

// Spells a character the code page lacks as a letter and marks, as glibc
// does (CP1255, CP1258): parts[] gets the units, false if there is no such
// spelling. The letter is split further only while the code page lacks it.
bool Decompose(const Side& s, WCHAR u, WCHAR* parts, size_t* n, int depth) {
  for (size_t i = 0; i < s.pairCount && depth < 3; ++i) {
    if (s.pairs[i].composed != u) continue;
    unsigned char probe[8];
    const WCHAR base = s.pairs[i].base;
    if (EncodeCall(s, &base, 1, probe, sizeof probe) < 0 && !Decompose(s, base, parts, n, depth + 1)) return false;
    if (*n == 0) parts[(*n)++] = base;
    parts[(*n)++] = s.pairs[i].mark;
    return true;
  }
  return false;
}

// Writes one unit the code page lacks as a letter and marks; false if it
// cannot be written so.
bool WriteDecomposed(const Side& s, WCHAR u, Out& o, int* stop) {
  WCHAR parts[4];
  size_t n = 0;
  if (!Decompose(s, u, parts, &n, 0)) return false;
  unsigned char bytes[8];
  const int len = EncodeCall(s, parts, n, bytes, sizeof bytes);
  if (len < 0) return false;
  if (!Put(o, bytes, static_cast<size_t>(len))) *stop = E2BIG;
  return true;
}

size_t EncodeCodePage(const Side& s, const WCHAR* w, size_t units, Out& o, int* stop) {
  size_t i = 0;
  while (i < units) {
    // The run up to the next unit glibc sees otherwise.
    size_t e = i;
    while (e < units && !Unassigned(s, w[e]) && !(s.overrideCount && FindOverride(s, w[e]))) ++e;
    i += EncodeRun(s, w + i, e - i, o, stop);
    if (*stop == EILSEQ && s.pairCount) {
      // Not in the code page: maybe as a letter and marks.
      *stop = 0;
      if (!WriteDecomposed(s, w[i], o, stop)) {
        *stop = EILSEQ;
        return i;
      }
      if (*stop) return i;
      ++i;
      continue;
    }
    if (*stop) return i;
    if (i == units) break;
    const Override* ov = FindOverride(s, w[i]);
    if (!ov) {
      *stop = EILSEQ;
      return i;
    }
    if (!Put(o, ov->bytes, ov->len)) {
      *stop = E2BIG;
      return i;
    }
    ++i;
  }
  return i;
}

size_t EncodeDirect(const Side& s, const WCHAR* w, size_t units, Out& o, int* stop) {
  size_t i = 0;
  while (i < units) {
    unsigned char b[4];
    size_t n = 0, take = 1;
    const unsigned u = w[i];
    switch (s.form) {
      case Form::kLatin1:
      case Form::kAscii:
        if (u >= (s.form == Form::kAscii ? 0x80u : 0x100u)) {
          *stop = EILSEQ;
          return i;
        }
        b[n++] = static_cast<unsigned char>(u);
        break;
      case Form::kUcs2Le:
      case Form::kUcs2Be:
      case Form::kUtf16Le:
      case Form::kUtf16Be: {
        const bool le = s.form == Form::kUcs2Le || s.form == Form::kUtf16Le;
        if (IsHigh(u)) {
          if (s.form == Form::kUcs2Le || s.form == Form::kUcs2Be) {
            *stop = EILSEQ;
            return i;
          }
          take = 2;
        }
        for (size_t k = 0; k < take; ++k) {
          const unsigned v = w[i + k];
          b[n++] = static_cast<unsigned char>(le ? v : v >> 8);
          b[n++] = static_cast<unsigned char>(le ? v >> 8 : v);
        }
        break;
      }
      case Form::kUcs4Le:
      case Form::kUcs4Be: {
        unsigned long c = u;
        if (IsHigh(u)) {
          c = 0x10000 + ((u - 0xD800) << 10) + (w[i + 1] - 0xDC00u);
          take = 2;
        }
        for (int k = 0; k < 4; ++k) {
          const int shift = s.form == Form::kUcs4Le ? 8 * k : 8 * (3 - k);
          b[n++] = static_cast<unsigned char>(c >> shift);
        }
        break;
      }
      case Form::kCodePage:
        break;
    }
    if (!Put(o, b, n)) {
      *stop = E2BIG;
      return i;
    }
    i += take;
  }
  return i;
}

size_t Encode(const Side& s, const WCHAR* w, size_t units, Out& o, int* stop) {
  const size_t done =
      s.form == Form::kCodePage ? EncodeCodePage(s, w, units, o, stop) : EncodeDirect(s, w, units, o, stop);
  // A full output is reported before a character the output cannot take,
  // as glibc does.
  if (*stop == EILSEQ && o.room == 0) *stop = E2BIG;
  return done;
}

size_t Fail(int e) {
  errno = e;
  return static_cast<size_t>(-1);
}

}  // namespace

extern "C" iconv_t iconv_open(const char* tocode, const char* fromcode) {
  if (!tocode || !fromcode) {
    errno = EINVAL;
    return reinterpret_cast<iconv_t>(-1);
  }
  auto* cd = static_cast<tw_iconv*>(calloc(1, sizeof(tw_iconv)));
  if (!cd) {
    errno = ENOMEM;
    return reinterpret_cast<iconv_t>(-1);
  }
  if (!OpenSide(fromcode, cd->from) || !OpenSide(tocode, cd->to)) {
    free(cd);
    errno = EINVAL;
    return reinterpret_cast<iconv_t>(-1);
  }
  return cd;
}

extern "C" int iconv_close(iconv_t cd) {
  if (!cd || cd == reinterpret_cast<iconv_t>(-1)) {
    errno = EBADF;
    return -1;
  }
  free(cd);
  return 0;
}

extern "C" size_t iconv(iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft) {
  if (!cd || cd == reinterpret_cast<iconv_t>(-1)) return Fail(EBADF);
  if (!inbuf || !*inbuf) {
    // The end of the input: write out the letter held back, or drop it.
    if (!outbuf || !*outbuf || !outbytesleft) {
      cd->hasPending = false;
      return 0;
    }
    if (cd->hasPending) {
      Out o{reinterpret_cast<unsigned char*>(*outbuf), *outbytesleft};
      int stop = 0;
      if (Encode(cd->to, &cd->pending, 1, o, &stop) == 0) return Fail(stop);
      cd->hasPending = false;
      *outbuf = reinterpret_cast<char*>(o.p);
      *outbytesleft = o.room;
    }
    return 0;
  }
  if (!inbytesleft || !outbuf || !*outbuf || !outbytesleft) return Fail(EINVAL);

  const auto* in = reinterpret_cast<const unsigned char*>(*inbuf);
  size_t left = *inbytesleft;
  Out o{reinterpret_cast<unsigned char*>(*outbuf), *outbytesleft};
  int stop = 0;
  Run r;
  while (left > 0 && stop == 0) {
    r.n = 0;
    const bool held = cd->hasPending;
    if (held) {
      r.w[0] = cd->pending;
      r.src[0] = 0;  // its bytes went in an earlier call
      r.n = 1;
    }
    int decodeStop = 0;
    const size_t used = Decode(cd->from, in, left, r, &decodeStop);
    size_t units = r.n;
    bool hold = false;
    if (cd->from.pairCount) {
      const bool open = Compose(cd->from, r);
      units = r.n;
      // The last letter waits: a mark at the start of the next input joins it.
      if (open && units > 0 && Holds(cd->from, r.w[units - 1])) {
        hold = true;
        --units;
      }
    }
    int encodeStop = 0;
    const size_t done = Encode(cd->to, r.w, units, o, &encodeStop);
    if (done < units) {
      // Stopped inside the run: the input is taken up to the last unit
      // written, and a letter held over stays held only if nothing was.
      const size_t taken = SourceBytes(r, 0, done);
      cd->hasPending = held && done == 0;
      in += taken;
      left -= taken;
      stop = encodeStop;
      break;
    }
    cd->hasPending = hold;
    if (hold) cd->pending = r.w[units];
    in += used;
    left -= used;
    stop = decodeStop;
    if (used == 0 && stop == 0) break;  // nothing decodable yet
  }
  *inbuf = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
  *inbytesleft = left;
  *outbuf = reinterpret_cast<char*>(o.p);
  *outbytesleft = o.room;
  return stop ? Fail(stop) : 0;
}
