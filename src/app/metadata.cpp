/*
 * Builds the program's version record and turns it into text. GetMetadata fills the record on
 * first use and caches it behind a mutex; CreateVersion picks fields from it, and VersionJSON
 * prints them. The time functions convert between Unix seconds with a zone offset and the two text
 * forms used here: the build date is parsed from one, and the JSON is written in the other.
 */
#include "app/metadata.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/version_values.h"
#include "support/json.h"
#include "support/os.h"

namespace app {
namespace {

constexpr const char* kCompiledOn = "Wed, 10 Nov 2021 10:05:11 +0000";
constexpr const char* kBuildSHA = "";

// Guards g_md, both for the check and for the first fill, so concurrent first callers get one
// record.
std::mutex g_mu;
std::optional<Metadata> g_md;

}  // namespace

Time Time::Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // The offset is derived from the same second as the local time, so it matches the daylight
  // saving state at that instant.
  const std::tm tm = support::LocalTime(ts.tv_sec);
  return Time{ts.tv_sec, ts.tv_nsec, support::UtcOffset(ts.tv_sec, tm), false};
}

std::string FormatRFC3339Nano(const Time& t) {
  if (t.zero) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  // Shifting by the offset first lets plain calendar arithmetic give local fields. floor, unlike
  // truncation, keeps times before 1970 right: second 0 at offset -3600 is -3600, which falls on
  // day -1 with 82800 seconds left, or 23:00 on 31 December 1969.
  const sys_seconds local{seconds(t.sec + t.offset)};
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const auto secs = (local - day).count();
  const auto y = static_cast<int>(ymd.year());
  const auto m = static_cast<unsigned>(ymd.month());
  const auto d = static_cast<unsigned>(ymd.day());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nsec != 0) {
    // Padded to nine digits so leading zeros keep their place: 120000000 becomes .12, and 5000
    // becomes .000005. The trimming loop stops because nsec is not zero here.
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    // The sign is printed separately, so hours and minutes are taken from the absolute value.
    const int off = t.offset < 0 ? -t.offset : t.offset;
    out += fmt::format("{}{:02}:{:02}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

// Accepts only the fixed 31-character layout, so every field sits at a known index. The length is
// tested first, which makes the indexing that follows valid.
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
  // Reads exactly n digits and refuses signs and blanks, which a library conversion might let
  // through.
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
  // The sign applies to hours and minutes together: +0530 gives 19800 and -0530 gives -19800.
  const int offset = (s[26] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  using namespace std::chrono;
  // The type is written in full because the local variable year hides the chrono name.
  const sys_days date{std::chrono::year(year) / month / day};
  // Days become seconds, the clock time is added, and the offset is subtracted to reach UTC:
  // 10:05:11 +0530 is 04:35:11 UTC.
  const std::int64_t sec = date.time_since_epoch().count() * 86400 + hh * 3600 + mm * 60 + ss - offset;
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
  // An unreadable build date is reported on standard output but is not fatal; the current time
  // stands in for it.
  md.CompiledOn = compiled ? *compiled : Time::Now();
  md.FixedFileInfo.FileVersion = {TW_VERSION_MAJOR, TW_VERSION_MINOR, TW_VERSION_PATCH, TW_VERSION_BUILD};
  md.FixedFileInfo.ProductVersion = {TW_VERSION_MAJOR, TW_VERSION_MINOR, TW_VERSION_PATCH, TW_VERSION_BUILD};
  md.FixedFileInfo.FileType = TW_FILE_TYPE_TEXT;
  md.StringFileInfo = {TW_FILE_DESCRIPTION, TW_COPYRIGHT, TW_ORIGINAL_FILENAME, TW_PRODUCT_VERSION_TEXT,
                       TW_PRODUCT_NAME};
  g_md = md;
  return md;
}

support::Result<Version> CreateVersion() {
  // Takes the lock inside GetMetadata, so this must not be called with g_mu held, as the mutex is
  // not recursive.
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
  // Dumping through the JSON value adds the quotes and escapes. The times go in unescaped, since
  // their format has no character that needs it.
  auto q = [](const std::string& s) { return support::json::Value(s).dump(); };
  return fmt::format(
      R"({{"name":{},"file_version":{},"product_version":{},"lastModifiedOn":"{}","build_sha":{},"compiled_on":"{}","running_since":"{}"}})",
      q(v.Name), q(v.FileVersion), q(v.ProductVersion), FormatRFC3339Nano(v.LastModifiedOn), q(v.BuildSHA),
      FormatRFC3339Nano(v.CompiledOn), FormatRFC3339Nano(v.RunningSince));
}

}  // namespace app
