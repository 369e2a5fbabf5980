#include "app/metadata.h"

#include <unistd.h>

#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "support/jsondec.h"
#include "support/os.h"

#ifndef TW_ORIGINAL_FILENAME
#define TW_ORIGINAL_FILENAME "tarnwell_agent_plugin.exe"
#endif
#ifndef TW_PRODUCT_NAME
#define TW_PRODUCT_NAME "Tarnwell Agent Plugin"
#endif
#ifndef TW_COPYRIGHT
#define TW_COPYRIGHT "Copyright (c) Tarnwell"
#endif

namespace app {
namespace {

// The metadata document the build carries.
const std::string kMetadataJSON = fmt::format(
    R"({{"FixedFileInfo":{{"FileVersion":{{"Major":1,"Minor":0,"Patch":352,"Build":0}},)"
    R"("ProductVersion":{{"Major":1,"Minor":0,"Patch":352,"Build":0}},"FileType":"01"}},)"
    R"("StringFileInfo":{{"FileDescription":"answers one agent request: an HTTP/1.1 request on standard input, )"
    R"(the answer on standard output. Arguments: CONFIG (default tarnwell_agent_plugin_cfg.json) LOGFILE )"
    R"([PIPE, default \\\\.\\pipe\\decipher-service-channel]. Example: tarnwell_agent_plugin cfg.json )"
    R"(plugin.log '\\\\.\\pipe\\tw-demo' < request.http","LegalCopyright":{},"OriginalFilename":{},)"
    R"("ProductVersion":"1.0.352","ProductName":{}}},"VarFileInfo":{{"Translation":{{"LangID":"0409"}}}}}})",
    support::json::Value(TW_COPYRIGHT).dump(), support::json::Value(TW_ORIGINAL_FILENAME).dump(),
    support::json::Value(TW_PRODUCT_NAME).dump());
constexpr const char* kCompiledOn = "Wed, 10 Nov 2021 10:05:11 +0000";
constexpr const char* kBuildSHA = "";

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

support::Error DecodeMetadata(const std::string& text, Metadata& md) {
  namespace j = support::json;
  auto doc = j::ParseOne(text);
  if (!doc) return doc.error();
  j::State st;
  auto version = [](SymanticVersion& v, const std::string& w) {
    return std::vector<j::Field>{j::Integer("major", v.Major, w), j::Integer("minor", v.Minor, w),
                                 j::Integer("patch", v.Patch, w), j::Integer("build", v.Build, w)};
  };
  auto& fixed = md.FixedFileInfo;
  auto& strs = md.StringFileInfo;
  std::vector<j::Field> top = {
      {"FixedFileInfo",
       [&](const j::Value& v, j::State& s) {
         return j::DecodeObject(
             v, "FixedFileInfo",
             {{"FileVersion",
               [&](const j::Value& x, j::State& s2) {
                 return j::DecodeObject(x, "SymanticVersion", version(fixed.FileVersion, "SymanticVersion"), s2);
               }},
              {"ProductVersion",
               [&](const j::Value& x, j::State& s2) {
                 return j::DecodeObject(x, "SymanticVersion", version(fixed.ProductVersion, "SymanticVersion"), s2);
               }},
              j::Str("FileType", fixed.FileType, "FixedFileInfo")},
             s);
       }},
      {"StringFileInfo",
       [&](const j::Value& v, j::State& s) {
         return j::DecodeObject(v, "StringFileInfo",
                                {j::Str("FileDescription", strs.Description, "StringFileInfo"),
                                 j::Str("LegalCopyright", strs.Copyright, "StringFileInfo"),
                                 j::Str("OriginalFilename", strs.Filename, "StringFileInfo"),
                                 j::Str("ProductVersion", strs.ProductVersion, "StringFileInfo"),
                                 j::Str("ProductName", strs.ProductName, "StringFileInfo")},
                                s);
       }},
  };
  if (auto e = j::DecodeObject(*doc, "Metadata", top, st)) return e;
  return st.saved;
}

std::mutex g_mu;
std::optional<Metadata> g_md;

}  // namespace

Time Time::Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const std::tm tm = support::LocalTime(ts.tv_sec);
  return Time{ts.tv_sec, ts.tv_nsec, support::UtcOffset(ts.tv_sec, tm), false};
}

std::string FormatRFC3339Nano(const Time& t) {
  if (t.zero) return "0001-01-01T00:00:00Z";
  const std::int64_t local = t.sec + t.offset;
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const std::int64_t secs = local - days * 86400;
  // Civil date from days since the epoch.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    const int off = t.offset < 0 ? -t.offset : t.offset;
    out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

support::Result<Time> ParseRFC1123Z(std::string_view s) {
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto bad = [&] {
    return support::Fail(support::Error::Format(
        "parsing time {} as \"Mon, 02 Jan 2006 15:04:05 -0700\": cannot parse", support::json::Value(std::string(s)).dump()));
  };
  // "Mon, 02 Jan 2006 15:04:05 -0700"
  if (s.size() != 31 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ' || (s[26] != '+' && s[26] != '-'))
    return bad();
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int day, year, hh, mm, ss, zh, zm;
  if (!num(5, 2, day) || !num(12, 4, year) || !num(17, 2, hh) || !num(20, 2, mm) || !num(23, 2, ss) ||
      !num(27, 2, zh) || !num(29, 2, zm))
    return bad();
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (s.substr(8, 3) == months[static_cast<std::size_t>(i)]) month = i + 1;
  if (month == 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 59) return bad();
  const int offset = (s[26] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  const std::int64_t sec =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss - offset;
  return Time{sec, 0, offset, false};
}

std::string SymanticVersion::String() const { return fmt::format("{}.{}.{}.{}", Major, Minor, Patch, Build); }

support::Result<Metadata> GetMetadata() {
  std::lock_guard lk(g_mu);
  if (g_md) return *g_md;
  Metadata md;
  auto compiled = ParseRFC1123Z(kCompiledOn);
  if (!compiled) {
    const std::string line = compiled.error().message() + "\n";
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, line.data(), line.size());
  }
  md.RunningSince = Time::Now();
  md.BuildSHA = kBuildSHA;
  md.CompiledOn = compiled ? *compiled : Time::Now();
  const support::Error err = DecodeMetadata(kMetadataJSON, md);
  g_md = md;
  if (err) return support::Fail(err);
  return md;
}

support::Result<Version> CreateVersion() {
  auto md = GetMetadata();
  if (!md) return support::Fail(md.error());
  return Version{md->StringFileInfo.Filename,
                 md->FixedFileInfo.FileVersion.String(),
                 md->StringFileInfo.ProductVersion,
                 Time::Zero(),
                 md->BuildSHA,
                 md->CompiledOn,
                 md->RunningSince};
}

std::string VersionJSON(const Version& v) {
  auto q = [](const std::string& s) { return support::json::Value(s).dump(); };
  return fmt::format(
      R"({{"name":{},"file_version":{},"product_version":{},"lastModifiedOn":"{}","build_sha":{},"compiled_on":"{}","running_since":"{}"}})",
      q(v.Name), q(v.FileVersion), q(v.ProductVersion), FormatRFC3339Nano(v.LastModifiedOn), q(v.BuildSHA),
      FormatRFC3339Nano(v.CompiledOn), FormatRFC3339Nano(v.RunningSince));
}

}  // namespace app
