// One value of every type group, end to end through a real server: the
// column's type name in the metadata and the exact bytes that reach the pipe.

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/database.h"
#include "tests/support/plugin_run.h"

namespace database {
namespace {

using Meta = tarnwell::Data::Metadata;

using testkit::Env;

struct Expect {
  std::string expr;  // select-list expression
  std::string type;  // dbtype in the metadata
  std::string want;  // bytes of the value
};

class ValuesTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_DATABASES(); }

  std::unique_ptr<Driver> Open(const std::string& kind, const char* portVar) {
    auto d = New();
    auto err = d->Open(services::ConnectionSettings{kind, Env("TW_DB_HOST"), Env(portVar), Env("TW_DB_USER"),
                                      Env("TW_DB_PASSWORD"), Env("TW_DB_NAME")});
    EXPECT_FALSE(err) << err.message();
    return d;
  }

  void Exec(Driver& d, const std::string& sql) {
    auto r = d.ExecSQL(sql, pipeline::Pipe(1), {});
    ASSERT_FALSE(r.has_value()) << sql;
    ASSERT_TRUE(r.error().Is(ErrQueryResultEmpty)) << sql << ": " << r.error().message();
  }

  void Check(Driver& d, const std::vector<Expect>& cases, const std::string& from = "") {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < cases.size(); ++i) sql += fmt::format("{}{} AS c{}", i ? ", " : "", cases[i].expr, i);
    sql += from;
    std::vector<Meta> metas;
    support::Sender<Meta> sender([&](Meta m, std::stop_token) {
      metas.push_back(std::move(m));
      return true;
    });
    auto r = d.ExecSQL(sql, pipeline::Pipe(1), sender);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(metas.size(), 1u);
    const auto rows = r->ToVectors();
    ASSERT_EQ(rows.size(), 1u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(metas[0].meta(static_cast<int>(i)).name(), fmt::format("c{}", i));
      EXPECT_EQ(metas[0].meta(static_cast<int>(i)).dbtype(), cases[i].type) << cases[i].expr;
      EXPECT_EQ(rows[0][i], cases[i].want) << cases[i].expr;
    }
  }
};

TEST_F(ValuesTest, Postgres) {
  auto d = Open("postgres", "TW_PG_TLS_PORT");
  // The session's zone decides the offset of timestamptz values.
  Exec(*d, "SET TimeZone = 'Asia/Kolkata'");
  const std::string mood = fmt::format("mood_{}", getpid());
  Exec(*d, fmt::format("CREATE TYPE {} AS ENUM ('happy', 'sad')", mood));
  Check(*d, {
                {"true", "BOOL", "true"},
                {"false", "BOOL", "false"},
                {"(-7)::int2", "INT2", "-7"},
                {"2147483647::int4", "INT4", "2147483647"},
                {"(-9223372036854775807)::int8", "INT8", "-9223372036854775807"},
                {"1.1::float4", "FLOAT4", "1.1"},
                {"1234567::float8", "FLOAT8", "1.234567e+06"},
                {"0.00001::float8", "FLOAT8", "1e-05"},
                {"100000::float8", "FLOAT8", "100000"},
                {"'NaN'::float8", "FLOAT8", "NaN"},
                {"'-Infinity'::float4", "FLOAT4", "-Inf"},
                {"12.340::numeric", "NUMERIC", "12.340"},
                {"'12.34'::money", "MONEY", "$12.34"},
                {"'h\u00e9llo'::text", "TEXT", "h\u00e9llo"},
                {"''::text", "TEXT", ""},
                {"NULL::text", "TEXT", ""},
                {"NULL::int4", "INT4", ""},
                {"'ab'::varchar(5)", "VARCHAR", "ab"},
                {"'ab'::char(4)", "BPCHAR", "ab  "},
                {"'x'::\"char\"", "CHAR", "x"},
                {"'hello'::bytea", "BYTEA", "hello"},
                {"'\\xff00'::bytea", "BYTEA", "ff00"},
                {"''::bytea", "BYTEA", ""},
                {"'2020-01-02'::date", "DATE", "2020-01-02T00:00:00Z"},
                {"'2020-01-02 03:04:05'::timestamp", "TIMESTAMP", "2020-01-02T03:04:05Z"},
                {"'2020-01-02 03:04:05.123400'::timestamp", "TIMESTAMP", "2020-01-02T03:04:05.1234Z"},
                {"'2020-01-02 03:04:05+00'::timestamptz", "TIMESTAMPTZ", "2020-01-02T08:34:05+05:30"},
                {"'15:04:05'::time", "TIME", "0000-01-01T15:04:05Z"},
                {"'15:04:05.5-07'::timetz", "TIMETZ", "0000-01-01T15:04:05.5-07:00"},
                {"'1 day 02:00'::interval", "INTERVAL", "1 day 02:00:00"},
                {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", "UUID", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
                {"'{\"a\": 1}'::json", "JSON", "{\"a\": 1}"},
                {"'{\"a\": 1}'::jsonb", "JSONB", "{\"a\": 1}"},
                {"'{1,2,NULL}'::int4[]", "_INT4", "{1,2,NULL}"},
                {"'192.168.0.1/24'::inet", "INET", "192.168.0.1/24"},
                {"B'101'", "BIT", "101"},
                {fmt::format("'happy'::{}", mood), "", "happy"},
            });
  Exec(*d, fmt::format("DROP TYPE {}", mood));
}

TEST_F(ValuesTest, Mysql) {
  auto d = Open("mysql", "TW_MY_PLAIN_PORT");
  Exec(*d,
       "CREATE TEMPORARY TABLE v (ti TINYINT, si SMALLINT, mi MEDIUMINT, i INT, bi BIGINT, de DECIMAL(6,2), "
       "fl FLOAT, db DOUBLE, bt BIT(3), da DATE, dt DATETIME, ts TIMESTAMP NULL, tm TIME, yr YEAR, ch CHAR(3), "
       "vc VARCHAR(10), bn BINARY(2), vb VARBINARY(4), tt TINYTEXT, tx TEXT, mt MEDIUMTEXT, lt LONGTEXT, "
       "tb TINYBLOB, bl BLOB, mb MEDIUMBLOB, lb LONGBLOB, en ENUM('a','b'), st SET('x','y'), js JSON, "
       "ge GEOMETRY, nv VARCHAR(3), ev VARCHAR(3))");
  Exec(*d,
       "INSERT INTO v VALUES (-1, 2, 3, 4, 9223372036854775807, -0.5, 1.5, 1234567, b'101', '2020-01-02', "
       "'2020-01-02 03:04:05', '2020-01-02 03:04:05', '-01:02:03', 2024, 'ab', 'h\u00e9', 'a', x'ff01', "
       "'tiny', 'text', 'medium', 'long', 'tb', x'ff', 'mb', 'lb', 'b', 'x,y', '{\"a\": 1}', "
       "ST_GeomFromText('POINT(1 1)'), NULL, '')");
  Check(*d,
        {
            {"ti", "TINYINT", "-1"},
            {"si", "SMALLINT", "2"},
            {"mi", "MEDIUMINT", "3"},
            {"i", "INT", "4"},
            {"bi", "BIGINT", "9223372036854775807"},
            {"de", "DECIMAL", "-0.50"},
            {"fl", "FLOAT", "1.5"},
            {"db", "DOUBLE", "1234567"},
            {"bt", "BIT", "\x05"},
            {"da", "DATE", "2020-01-02"},
            {"dt", "DATETIME", "2020-01-02 03:04:05"},
            {"ts", "TIMESTAMP", "2020-01-02 03:04:05"},
            {"tm", "TIME", "-01:02:03"},
            {"yr", "YEAR", "2024"},
            {"ch", "CHAR", "ab"},
            {"vc", "VARCHAR", "h\u00e9"},
            {"bn", "BINARY", std::string("a\0", 2)},
            {"vb", "VARBINARY", "ff01"},
            // The server sends every TEXT/BLOB size as one protocol type.
            {"tt", "TEXT", "tiny"},
            {"tx", "TEXT", "text"},
            {"mt", "TEXT", "medium"},
            {"lt", "TEXT", "long"},
            {"tb", "BLOB", "tb"},
            {"bl", "BLOB", "ff"},
            {"mb", "BLOB", "mb"},
            {"lb", "BLOB", "lb"},
            {"en", "ENUM", "b"},
            {"st", "SET", "x,y"},
            {"js", "TEXT", "{\"a\": 1}"},
            {"ge", "GEOMETRY", "000000000101000000000000000000f03f000000000000f03f"},
            {"nv", "VARCHAR", ""},
            {"ev", "VARCHAR", ""},
            {"NULL", "NULL", ""},
        },
        " FROM v");
}

}  // namespace
}  // namespace database
